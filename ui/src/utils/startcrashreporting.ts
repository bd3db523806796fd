// Imported first by the entry module, so that crash reporting is running
// before any other module of the page is evaluated.
import { startCrashReporting } from "./crashreport";

startCrashReporting();
