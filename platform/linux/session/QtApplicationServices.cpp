/*
 * Carries out application-wide requests with Qt widgets: hiding, coming to the front, ending, the
 * about window and a blocking alert. Both the request to come to the front and the about window go
 * through one helper that shows, raises and activates. The about window is built from the stored
 * information at the first request and kept for later ones, while an alert lives for a single
 * call. Ending just stops the event loop, and the code that ran the loop does the rest.
 */
#include "QtApplicationServices.h"

#include "ApplicationMain.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// Managed, normal windows the user works with: not popups, tooltips, the overlay or the tray
// icon's embedded window, which bypass the window manager.
bool isApplicationWindow(const QWidget* widget)
{
    // windowType() is the whole type value, not a single bit: a popup, tool or tooltip window also
    // contains the Qt::Window bit but compares unequal here.
    const Qt::WindowType type = widget->windowType();
    return widget->isVisible() && (type == Qt::Window || type == Qt::Dialog)
        && !widget->windowFlags().testFlag(Qt::X11BypassWindowManagerHint);
}

// show() comes first, since a hidden window can be neither raised nor activated; on a visible one
// it changes nothing.
void bringToFront(QWidget* window)
{
    window->show();
    window->raise();
    window->activateWindow();
}

// The window has no parent, so the caller owns it; its labels, layout and buttons go with it.
// Closing merely hides it, as WA_DeleteOnClose is not set.
QWidget* makeAboutWindow(const AboutInformation& about)
{
    // A fixed-size window: no maximise button.
    auto* window = new QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                                            | Qt::WindowCloseButtonHint);
    window->setAttribute(Qt::WA_QuitOnClose, false);
    window->setObjectName(QStringLiteral("aboutWindow"));
    window->setWindowTitle(QApplication::translate("AboutWindow", "About %1").arg(about.name));
    const QIcon aboutIcon = about.icon ? about.icon() : QIcon();
    window->setWindowIcon(aboutIcon);

    auto* layout = new QVBoxLayout(window);
    const int iconSize = window->style()->pixelMetric(QStyle::PM_LargeIconSize) * 2;
    auto* icon = new QLabel(window);
    icon->setPixmap(aboutIcon.pixmap(QSize(iconSize, iconSize)));
    icon->setAlignment(Qt::AlignHCenter);
    layout->addWidget(icon);

    auto* name = new QLabel(about.name, window);
    QFont nameFont = name->font();
    nameFont.setBold(true);
    nameFont.setPointSizeF(nameFont.pointSizeF() * 1.5);
    name->setFont(nameFont);
    name->setAlignment(Qt::AlignHCenter);
    layout->addWidget(name);

    const auto line = [&](const QString& text, const QString& objectName) {
        auto* label = new QLabel(text, window);
        label->setObjectName(objectName);
        label->setAlignment(Qt::AlignHCenter);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(label);
    };
    line(QApplication::translate("AboutWindow", "Version %1").arg(about.version), QStringLiteral("version"));
    line(about.description, QStringLiteral("description"));
    line(about.copyright, QStringLiteral("copyright"));
    line(about.licence, QStringLiteral("licence"));
    // An empty address adds no label. Both strings are escaped because the label is rich text,
    // where a quote in the address would end the href. The two-argument arg() fills both places in
    // one pass, so an address holding "%2F" is not mistaken for the second place.
    const auto link = [&](const QString& url, const QString& text, const QString& objectName) {
        if (url.isEmpty())
            return;
        auto* label = new QLabel(QStringLiteral("<a href=\"%1\">%2</a>").arg(url.toHtmlEscaped(), text.toHtmlEscaped()),
                                 window);
        label->setObjectName(objectName);
        label->setAlignment(Qt::AlignHCenter);
        label->setTextFormat(Qt::RichText);
        label->setTextInteractionFlags(Qt::TextBrowserInteraction);
        label->setOpenExternalLinks(true);
        label->setToolTip(url);
        layout->addWidget(label);
    };
    link(about.licenceUrl, QApplication::translate("AboutWindow", "The licence's full text"), QStringLiteral("licenceLink"));
    link(about.homepage, about.homepage, QStringLiteral("homepage"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, window);
    QObject::connect(buttons, &QDialogButtonBox::rejected, window, &QWidget::close);
    layout->addWidget(buttons);
    // Wrapped labels ask for no width of their own: give the text a line length that reads well.
    const int lineWidth = window->fontMetrics().averageCharWidth() * 44;
    // With an average character 7 pixels wide, the wrapped labels get at least 308; the name and
    // the links keep their natural width.
    for (QLabel* label : window->findChildren<QLabel*>())
        if (label->wordWrap())
            label->setMinimumWidth(lineWidth);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    return window;
}

} // namespace

QtApplicationServices::QtApplicationServices(AboutInformation about)
    : m_about(std::move(about))
{
}

QtApplicationServices::~QtApplicationServices()
{
    delete m_aboutWindow;
}

void QtApplicationServices::hide()
{
    hideApplication();
}

void QtApplicationServices::activateIgnoringOtherApps()
{
    // X11 has no notion of an active application, only of an active window: the application's
    // window that was raised last stands for it.
    QWidget* front = QApplication::activeWindow();
    // Qt reports no active window while another program has the focus. The search then keeps the
    // last match in Qt's list, and without a match nothing is raised.
    if (!front || !isApplicationWindow(front)) {
        front = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (isApplicationWindow(widget))
                front = widget;
        }
    }
    if (front)
        bringToFront(front);
}

void QtApplicationServices::terminate()
{
    // exit() rather than quit(): it also leaves nested event loops (an open menu, a modal
    // alert), and no window may refuse it.
    QCoreApplication::exit(0);
}

void QtApplicationServices::orderFrontStandardAboutPanel()
{
    if (!m_aboutWindow)
        m_aboutWindow = makeAboutWindow(m_about);
    bringToFront(m_aboutWindow);
}

void QtApplicationServices::runModalAlert(const QString& title, const QString& informativeText,
                                          const QString& button)
{
    QMessageBox alert;
    alert.setIcon(QMessageBox::Warning);
    alert.setWindowTitle(m_about.name);
    alert.setText(title);
    alert.setInformativeText(informativeText);
    alert.addButton(button, QMessageBox::AcceptRole);
    // Blocks in a nested event loop until the alert is answered or terminate() ends the loops.
    alert.exec();
}
