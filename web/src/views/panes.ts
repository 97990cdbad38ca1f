// The main window's panes, whose code comes in one piece at the first opening of any of them (see
// DeferredOverlays).
export { AskOrvix } from './ask/AskOrvix';
export { HabitsPane } from './habits/HabitsPane';
export { SettingsPane } from './settings/SettingsPane';
