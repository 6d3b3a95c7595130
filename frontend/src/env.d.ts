/// <reference types="vite/client" />
declare const __PANEL_VERSION__: string;
