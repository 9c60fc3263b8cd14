/*
 * Looks up an SVG in the program's resources, for template names in the variant that contrasts
 * with the palette's window colour.
 */
#include "ImageResources.h"

#include <QFile>
#include <QGuiApplication>
#include <QPalette>

namespace {
bool paletteIsDark()
{
    // Qt 6.4 has no colour-scheme hint; the window colour is all the palette says.
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    // Lightness runs from 0 to 255, so a middle grey of 128 still counts as dark.
    return window.lightness() < 160;
}
} // namespace

QIcon imageNamed(const QString& name)
{
    QString path = QStringLiteral(":/images/%1.svg").arg(name);
    if (name.endsWith(QLatin1String("Template"))) {
        const QString variant = QStringLiteral(":/images/%1-%2.svg")
                                    .arg(name, paletteIsDark() ? QStringLiteral("light") : QStringLiteral("dark"));
        // Without a variant the plain file serves.
        if (QFile::exists(variant))
            path = variant;
    }
    if (!QFile::exists(path))
        return QIcon();
    QIcon icon(path);
    if (name.endsWith(QLatin1String("-symbolic")))
        icon.setIsMask(true);
    return icon;
}
