#pragma once

#include <QIcon>
#include <QString>

// The application's image resource of that name (":/images/<name>.svg"), or a null icon.
// A name ending in "Template" is a monochrome glyph with a light and a dark variant. Qt 6.4 tells
// nothing about the panel the icon sits on, so the variant is chosen from the application
// palette's window colour: the light glyph where that colour is dark, the dark glyph where it is
// light. On a panel that differs from the palette the glyph may lack contrast. A name ending in
// "-symbolic" is a glyph that a host colouring symbolic icons may recolour: the icon is marked as
// a mask (QIcon::isMask). Main thread.
QIcon imageNamed(const QString& name);
