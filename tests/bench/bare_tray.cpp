// The benchmark peer of the program's start: a bare Qt tray program built the same way, that
// shows the program's SVG icon in the tray (QSystemTrayIcon) and nothing else. It writes the
// file named by its one argument once the icon is asked to show, as the program writes its
// preferences when the first level is applied.
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QSystemTrayIcon icon(QIcon(QStringLiteral(":/images/org.solvane.Solvane-symbolic.svg")));
    icon.setToolTip(QStringLiteral("Solvane"));
    icon.show();
    if (argc > 1) {
        QFile marker(QString::fromLocal8Bit(argv[1]));
        (void)marker.open(QIODevice::WriteOnly);
    }
    return QApplication::exec();
}
