/** @type {import('tailwindcss').Config} */
export default {
  // Relative to this file, whatever folder the build runs from.
  content: { relative: true, files: ["./index.html", "./src/**/*.{ts,tsx}"] },
  darkMode: "class",
  theme: {
    extend: {
      keyframes: {
        "fade-in": { from: { opacity: "0" }, to: { opacity: "1" } },
        "dialog-in": { from: { opacity: "0", transform: "translateY(8px) scale(0.97)" }, to: { opacity: "1", transform: "none" } },
        "drawer-in": { from: { transform: "translateX(100%)" }, to: { transform: "none" } },
        "banner-in": { from: { opacity: "0", transform: "translateY(-10px)" }, to: { opacity: "1", transform: "none" } },
        "panel-in": { from: { opacity: "0", transform: "translate(-50%, 12px)" }, to: { opacity: "1", transform: "translate(-50%, 0)" } },
        "blob-a": {
          "0%, 100%": { transform: "translate(0, 0) scale(1)" },
          "50%": { transform: "translate(-40px, 30px) scale(1.12)" },
        },
        "blob-b": {
          "0%, 100%": { transform: "translate(0, 0) scale(1)" },
          "50%": { transform: "translate(50px, -24px) scale(0.9)" },
        },
        beam: {
          "0%": { transform: "translateX(-120%) skewX(-18deg)" },
          "60%, 100%": { transform: "translateX(320%) skewX(-18deg)" },
        },
        twinkle: { "0%, 100%": { opacity: "0.15", transform: "scale(0.7)" }, "50%": { opacity: "0.9", transform: "scale(1)" } },
        ripple: { from: { opacity: "0.55", transform: "scale(0.6)" }, to: { opacity: "0", transform: "scale(2.4)" } },
        "pulse-dot": { "0%, 100%": { opacity: "1" }, "50%": { opacity: "0.35" } },
        "card-in-prev": { from: { opacity: "0", transform: "translate(-22px, -8px) scale(0.93)" }, to: { opacity: "1", transform: "none" } },
        "card-in-next": { from: { opacity: "0", transform: "translate(22px, 10px) scale(1.05)" }, to: { opacity: "1", transform: "none" } },
      },
      animation: {
        "fade-in": "fade-in 150ms ease-out",
        "dialog-in": "dialog-in 180ms ease-out",
        "drawer-in": "drawer-in 220ms ease-out",
        "banner-in": "banner-in 200ms ease-out",
        "panel-in": "panel-in 200ms ease-out",
        "blob-a": "blob-a 11s ease-in-out infinite",
        "blob-b": "blob-b 14s ease-in-out infinite",
        beam: "beam 7.5s ease-in-out infinite",
        twinkle: "twinkle 5.5s ease-in-out infinite",
        ripple: "ripple 1s ease-out forwards",
        "spin-slow": "spin 24s linear infinite",
        "spin-fast": "spin 2.2s linear infinite",
        "pulse-dot": "pulse-dot 2s ease-in-out infinite",
        "card-in-prev": "card-in-prev 340ms cubic-bezier(0.22, 1, 0.36, 1) both",
        "card-in-next": "card-in-next 340ms cubic-bezier(0.22, 1, 0.36, 1) both",
        "spin-back": "spin 34s linear infinite reverse",
      },
    },
  },
  plugins: [],
};
