import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The built page is embedded in the program and served from its own scheme,
// so every address in it stays relative to the page's root.
export default defineConfig({
  plugins: [react()],
  base: '/',
  clearScreen: false,
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // WebKitGTK is the engine that shows the page.
    target: ['es2022', 'safari16'],
    cssTarget: ['safari16'],
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
  },
});
