import { fileURLToPath } from "node:url";
import tailwind from "tailwindcss";
import autoprefixer from "autoprefixer";

export default {
  plugins: [tailwind(fileURLToPath(new URL("./tailwind.config.js", import.meta.url))), autoprefixer()],
};
