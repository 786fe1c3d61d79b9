/// <reference types="node" />
// The page's layering, read from the import lines of every file under pages/src: features never
// import each other, shared layers import no feature and only the layers below them, only api/
// calls the bridge, and only lib/bridge.ts touches the web view's message handlers.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, posix, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

type SourceFile = { path: string; text: string };

// What each layer may import besides itself. A feature may also import its own folder.
const allowed: Record<string, string[]> = {
  lib: [],
  api: ["lib"],
  hooks: ["lib", "api"],
  components: ["lib", "hooks"],
  state: ["lib", "api", "hooks"],
  feature: ["lib", "api", "hooks", "components", "state"],
  app: ["lib", "api", "hooks", "components", "state", "feature"],
  testing: ["lib", "api", "hooks", "components", "state", "feature", "app"],
  root: ["app"],
};

// "features/editor/Form.tsx" → layer "feature", unit "features/editor"; "lib/i18n.ts" → "lib".
function unitOf(path: string): { layer: string; unit: string } {
  const [top, second] = path.split("/");
  if (!path.includes("/")) return { layer: "root", unit: "root" };
  if (top === "features") return { layer: "feature", unit: `features/${second}` };
  return { layer: top, unit: top };
}

const importPattern = /(?:^|\n)\s*(?:import|export)\s[^;]*?from\s+["']([^"']+)["']|import\(\s*["']([^"']+)["']\s*\)|(?:^|\n)\s*import\s+["']([^"']+)["']/g;

function importsOf(text: string): string[] {
  return [...text.matchAll(importPattern)].map((m) => m[1] ?? m[2] ?? m[3]);
}

// The rule the web view's handler name is checked with, spelt so that this file is no hit.
const handlerTouch = new RegExp(["message", "Handlers"].join(""));

export function layerViolations(files: SourceFile[]): string[] {
  const found: string[] = [];
  for (const file of files) {
    const isTest = /\.test\.tsx?$/.test(file.path);
    const from = unitOf(file.path);
    if (file.path !== "lib/bridge.ts" && !isTest && handlerTouch.test(file.text)) found.push(`${file.path} touches the web view's message handlers`);
    for (const source of importsOf(file.text)) {
      if (!source.startsWith(".")) continue;
      const target = posix.normalize(posix.join(posix.dirname(file.path), source));
      const to = unitOf(target);
      if (to.unit === from.unit) continue;
      if (isTest && to.layer === "testing") continue;
      if (from.layer === "feature" && to.layer === "feature") {
        found.push(`${file.path} imports another feature: ${target}`);
        continue;
      }
      if (!(allowed[from.layer] ?? []).includes(to.layer)) found.push(`${file.path} (${from.layer}) imports ${target} (${to.layer})`);
      if (target.replace(/\.tsx?$/, "") === "lib/bridge" && !["api", "testing"].includes(from.layer) && !isTest)
        found.push(`${file.path} calls the bridge outside api/`);
    }
  }
  return found;
}

function sourceFiles(root: string): SourceFile[] {
  const files: SourceFile[] = [];
  const walk = (folder: string) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const full = join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (/\.tsx?$/.test(entry.name)) files.push({ path: relative(root, full).split("\\").join("/"), text: readFileSync(full, "utf8") });
    }
  };
  walk(root);
  return files;
}

describe("page layering", () => {
  it("holds for every file of the pages", () => {
    // Under jsdom the module's address is not a file address; its path is.
    const here = fileURLToPath(import.meta.url.replace(/^[a-z]+:\/\/[^/]*/, "file://"));
    // This file's own fixtures are text, not imports.
    const files = sourceFiles(dirname(here)).filter((f) => f.path !== "layers.test.ts");
    expect(files.length).toBeGreaterThan(20);
    expect(layerViolations(files)).toEqual([]);
  });

  const touch = ["window.webkit.message", "Handlers.harborkeep.postMessage({})"].join("");
  it.each([
    ["a feature importing another", "features/editor/Form.tsx", 'import { x } from "../timeline/compare";', "imports another feature"],
    ["a shared layer importing a feature", "components/Banner.tsx", 'import { texts } from "../features/dashboard/texts";', "(components) imports features/dashboard/texts (feature)"],
    ["state importing a feature", "state/backup.ts", 'import { x } from "../features/settings/updateCheck";', "(state) imports"],
    ["lib importing state", "lib/format.ts", 'import type { MainStore } from "../state/store";', "(lib) imports state/store (state)"],
    ["a re-export across features", "features/timeline/index.ts", 'export { Editor } from "../editor/Editor";', "imports another feature"],
    ["a lazy import across features", "features/dashboard/Home.tsx", 'const E = lazy(() => import("../editor/Editor"));', "imports another feature"],
    ["a feature calling the bridge", "features/notch/Pill.tsx", 'import { invoke } from "../../lib/bridge";', "calls the bridge outside api/"],
    ["a component touching the web view", "components/Raw.tsx", `export const send = () => ${touch};`, "touches the web view's message handlers"],
  ])("catches %s", (_name, path, text, expected) => {
    const violations = layerViolations([{ path, text }]);
    expect(violations).toHaveLength(1);
    expect(violations[0]).toContain(expected);
  });

  it.each([
    ["the app composing features", "app/Overlays.tsx", 'import { RemovalDialog } from "../features/dashboard/RemovalDialog";'],
    ["a feature importing its own folder and shared layers", "features/editor/Form.tsx", 'import { texts } from "./texts";\nimport { Dialog } from "../../components/Dialog";\nimport { useMain } from "../../state/context";'],
    ["a test using the testing helpers", "features/dashboard/Home.test.tsx", 'import { renderMainPage } from "../../testing/renderMainPage";'],
    ["the bridge itself", "lib/bridge.ts", `export const send = () => ${touch};`],
    ["packages", "lib/i18n.ts", 'import { createContext } from "react";'],
  ])("allows %s", (_name, path, text) => {
    expect(layerViolations([{ path, text }])).toEqual([]);
  });
});
