/// <reference types="svelte" />
/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_FIREBASE_PROD_CONFIG?: string;
  readonly VITE_FIREBASE_DEV_CONFIG?: string;
  readonly VITE_MANAGEMENT_BASE_URL?: string;
  readonly VITE_MANAGEMENT_KEY?: string;
  readonly VITE_SENTRY_DSN?: string;
  readonly VITE_LOCAL_STORAGE_PASSPHRASE?: string;
  readonly VITE_DEV_USER_EMAIL?: string;
  readonly VITE_DEV_USER_PASSWORD?: string;
  readonly VITE_DEVELOPER_EMAIL?: string;
  readonly VITE_CAPTIVE_PORTAL_URL?: string;
  readonly VITE_AUTH_EMULATOR_HOST?: string;
  readonly VITE_FIRESTORE_EMULATOR_HOST?: string;
  readonly VITE_PANEL_IDLE_SECONDS?: string;
  /** "panel" in the build for /panel/ (build/panel.ts). */
  readonly VITE_PAGE?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
