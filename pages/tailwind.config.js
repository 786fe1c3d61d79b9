/** @type {import('tailwindcss').Config} */
export default {
  // Relative to this file, whatever folder the build runs from.
  content: { relative: true, files: ["./index.html", "./src/**/*.{ts,tsx}"] },
  darkMode: "class",
  theme: { extend: {} },
  plugins: [],
};
