// Formatting rules shared by every view.

const sizeUnits = ["B", "KB", "MB", "GB", "TB"] as const;

// 0 → "0 B"; 900 → "900 B"; 1536 → "1.5 KB"; 10,485,760 → "10 MB" (no decimal from 10 up).
export function formatSize(bytes: number): string {
  if (!(bytes > 0)) return "0 B";
  const index = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), sizeUnits.length - 1);
  const value = bytes / 1024 ** index;
  const text = index === 0 || value >= 10 ? Math.floor(value).toString() : (Math.floor(value * 10) / 10).toFixed(1);
  return `${text} ${sizeUnits[index]}`;
}
