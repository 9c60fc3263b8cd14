#include "ImageResources.h"

#include <QFile>
#include <QGuiApplication>
#include <QPalette>

namespace {
bool panelLooksDark()
{
    // Qt 6.4 has no colour-scheme hint; the window colour of the desktop's palette is the best
    // sign of what the panel looks like. Most panels are dark, so that is the default.
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    return window.lightness() < 160;
}
} // namespace

QIcon imageNamed(const QString& name)
{
    QString path = QStringLiteral(":/images/%1.svg").arg(name);
    if (name.endsWith(QLatin1String("Template"))) {
        const QString variant = QStringLiteral(":/images/%1-%2.svg")
                                    .arg(name, panelLooksDark() ? QStringLiteral("light") : QStringLiteral("dark"));
        if (QFile::exists(variant))
            path = variant;
    }
    if (!QFile::exists(path))
        return QIcon();
    return QIcon(path);
}
