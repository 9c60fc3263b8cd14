#pragma once

#include <QIcon>
#include <QString>

// The application's image resource of that name (":/images/<name>.svg"), or a null icon.
// A name ending in "Template" is a monochrome glyph for the status area: the variant that
// contrasts with the panel is chosen, light on dark panels, dark on light ones. Main thread.
QIcon imageNamed(const QString& name);
