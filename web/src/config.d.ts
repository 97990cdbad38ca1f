// Values the build takes from config/app.json (see vite.config.ts).

// The HTTPS origin of the service that receives the opt-in usage report.
declare const __ORVIX_USAGE_SERVICE__: string;
