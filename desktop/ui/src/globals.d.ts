// Build-time constants injected by vite.config.ts.
declare const __ENGINE_NAME__: string;
declare const __ENGINE_VERSION__: string;
declare const __APP_VERSION__: string;

declare module '@fontsource/*';
