// Build-time constants injected by vite.config.ts.
declare const __ENGINE_NAME__: string;
declare const __ENGINE_VERSION__: string;
declare const __APP_VERSION__: string;
declare const __PRIMARY_API_BASE__: string;

declare module '@fontsource/*';
