#pragma once

// The main program's interface on the session bus, for scripts and the desktop's own shortcut
// settings (solvanectl speaks it). Shared by the program and its command-line tool.
//
// Object ScriptingObjectPath, interface ScriptingInterfaceName, under the program's bus name:
//   property Level (double, read and write): the brightness level, 0.0 to 2.0; a written value
//     is limited to that range; NaN or infinity is refused with InvalidLevelError;
//   methods StepUp(), StepDown(): the hot keys' step;
//   method ShowSettings(): the settings window in front;
//   methods About(), Exit(): the status menu's About and Quit;
//   property HotKeys (a{ss}, read): the recorded hot keys a desktop front end is to hold (GNOME's
//     Shell extension), by direction "StepUp" / "StepDown" (the method a press calls) as GTK
//     accelerators ("<Control><Shift>Up"); empty while no front end holds them;
//   method HotKeysHeld(a{sb} held): the front end's answer, for each direction whether the
//     desktop granted the grab; false shows as taken in the settings; empty when it holds none;
//   signal ShowLevel(double level, int32 percent): while a desktop front end shows the program's
//     controls, a level changed unseen (the level display's moments) for the desktop's own level
//     display: the level on the 0.0 to 2.0 scale and the tooltip's percentage, 0 to 100;
//   org.freedesktop.DBus.Properties.PropertiesChanged for Level after every applied change, and
//     for HotKeys whenever it changes.
inline constexpr char ScriptingObjectPath[] = "/org/solvane/Solvane";
inline constexpr char ScriptingInterfaceName[] = "org.solvane.Solvane1";
inline constexpr char InvalidLevelError[] = "org.solvane.Solvane1.Error.InvalidLevel";
