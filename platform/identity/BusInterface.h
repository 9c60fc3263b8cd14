#pragma once

// The main program's interface on the session bus, for scripts and the desktop's own shortcut
// settings (solvanectl speaks it). Shared by the program and its command-line tool.
//
// Object ScriptingObjectPath, interface ScriptingInterfaceName, under the program's bus name:
//   property Level (double, read and write): the brightness level, 0.0 to 2.0; a written value
//     is limited to that range; NaN or infinity is refused with InvalidLevelError;
//   methods StepUp(), StepDown(): the hot keys' step;
//   method ShowSettings(): the settings window in front;
//   method Exit(): ends the program as the menu's Quit does;
//   org.freedesktop.DBus.Properties.PropertiesChanged for Level after every applied change.
inline constexpr char ScriptingObjectPath[] = "/org/solvane/Solvane";
inline constexpr char ScriptingInterfaceName[] = "org.solvane.Solvane1";
inline constexpr char InvalidLevelError[] = "org.solvane.Solvane1.Error.InvalidLevel";
