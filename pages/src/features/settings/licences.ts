// What Harborkeep is built on, as the About section lists it: every library the pages bundle,
// the desktop shell's toolkit, the helper programs, and every library linked into the two
// programs we ship (harborkeep and our engine), each with the licence it is used under. Kept in
// step with package.json, CMakeLists.txt and tools/kopia-standin/CMakeLists.txt.
import type { TextPair } from "../../lib/i18n";

export type Foundation = { name: TextPair | string; licence: TextPair | string };

export const foundations: Foundation[] = [
  // the desktop shell
  { name: "GTK 3", licence: "LGPL-2.1-or-later" },
  { name: "GLib", licence: "LGPL-2.1-or-later" },
  { name: "WebKitGTK", licence: "LGPL-2.1-or-later / BSD-2-Clause" },
  { name: "libsoup", licence: "LGPL-2.0-or-later" },
  { name: "libdbusmenu-glib", licence: "LGPL-2.1 / LGPL-3.0" },
  // the pages
  { name: "React", licence: "MIT" },
  { name: "zustand", licence: "MIT" },
  { name: "Radix UI", licence: "MIT" },
  { name: "Lucide", licence: "ISC" },
  { name: "Tailwind CSS", licence: "MIT" },
  // engines and helper programs
  {
    name: { zh: "Harborkeep 備份引擎（相容 Kopia 指令列）", en: "Harborkeep Backup Engine (Kopia command line)" },
    licence: { zh: "Harborkeep 自有程式", en: "Harborkeep's own" },
  },
  { name: "Rclone Cloud Sync", licence: "MIT License" },
  // C++ libraries linked into the programs
  { name: "{fmt}", licence: "MIT" },
  { name: "JSON for Modern C++ (nlohmann/json)", licence: "MIT" },
  { name: "simdjson", licence: "Apache-2.0" },
  { name: "OpenSSL", licence: "Apache-2.0" },
  { name: "Zstandard (zstd)", licence: "BSD-3-Clause" },
  { name: "libsodium", licence: "ISC" },
];
