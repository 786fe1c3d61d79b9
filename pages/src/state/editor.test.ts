import { describe, expect, it } from "vitest";

import type { UserHomeInfo } from "../lib/types";
import { defaultTargetPath } from "./editor";

const home = (os: string, path = "/home/amy"): UserHomeInfo => ({ path, label: "我的電腦（amy）", os, included_summary: "" });
const usb = { name: "USB（外接／資料碟）", path: "/media/amy/USB" };
const data = { name: "Data（外接／資料碟）", path: "/mnt/Data" };

describe("default destination path", () => {
  it.each([
    // type, home info, disks, path
    ["local", home("macos"), [], "/Volumes/Harborkeep"],
    ["nas", home("macos"), [], "/Volumes/Backups/Harborkeep"],
    ["cloud", home("macos"), [], "gdrive:Harborkeep"],
    ["local", home("linux"), [usb, data], "/media/amy/USB/Harborkeep"],
    ["local", home("linux"), [], "/media/amy/Harborkeep"],
    ["local", home("linux", "/home/bo/"), [], "/media/bo/Harborkeep"],
    ["nas", home("linux"), [usb], "/mnt/Backups/Harborkeep"],
    ["cloud", home("linux"), [usb], "gdrive:Harborkeep"],
    ["local", home("windows"), [usb], "E:\\Harborkeep"],
    ["nas", home("freebsd"), [], "\\\\192.168.1.100\\Backups\\Harborkeep"],
    // No home info: the other column, whatever the disks.
    ["local", null, [usb], "E:\\Harborkeep"],
    ["nas", null, [], "\\\\192.168.1.100\\Backups\\Harborkeep"],
    ["cloud", null, [], "gdrive:Harborkeep"],
  ] as const)("%s with %j and %j disks is %s", (type, info, disks, path) => {
    expect(defaultTargetPath(type, info, [...disks])).toBe(path);
  });
});
