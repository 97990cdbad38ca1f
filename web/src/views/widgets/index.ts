export { TimerWidget, pickWidgetTimer } from './TimerWidget';
export { TasksWidget, WidgetPriorityDot, widgetTasks } from './TasksWidget';
export { HabitsWidget } from './HabitsWidget';
export { PinButton } from './PinButton';
export { hideOwnWindow, hookCloseRequest, dragByHeader } from './ownWindow';
export { widgetDueLabel, widgetDueTone } from './due';
