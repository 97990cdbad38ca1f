// What a page's local storage holds once the first start is behind the user: the quick tour seen
// and the usage-report question answered ("No thanks"). Pass it as `init` to AppPage.open when a
// journey is not about the tour or the consent banner, so neither covers the window.
export function pastFirstRun(): void {
  if (window.localStorage.getItem('orvix.tutorial.seen.v1') === null) {
    window.localStorage.setItem('orvix.tutorial.seen.v1', '1');
  }
  if (window.localStorage.getItem('orvix.telemetry.consent') === null) {
    window.localStorage.setItem('orvix.telemetry.consent', 'denied');
  }
}
