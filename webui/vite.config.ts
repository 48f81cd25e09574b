/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// One script and one style sheet under assets/ with hashed names: the agent
// caches everything under assets/ for a year and index.html never.
export default defineConfig({
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: true,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: (info) =>
          (info.names?.[0] ?? '').endsWith('.css') ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  server: {
    // `npm run dev` against a local agent: PELRIN_API=http://127.0.0.1:8080
    proxy: process.env.PELRIN_API ? { '/api': process.env.PELRIN_API } : undefined,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
