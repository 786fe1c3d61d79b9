import { startDocument } from "./app/document";
import "./index.css";

startDocument(document.getElementById("root")!);
