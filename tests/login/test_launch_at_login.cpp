// The controller's launchAtLogin property over fake login items and a fake application: the
// notices around every write, the alert when the login items refuse, reads that always ask
// anew, and the settings window's control bound to it.
#include "BuildInfo.h"
#include "ControllerHarness.h"
#include "LaunchAtLogin.h"

#include <QCheckBox>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives the controller's launchAtLogin property through Qt's property system, its setter and the
// settings check box, and compares what the parts around it saw. Recorder feeds the two notices,
// the fake login items and the fake application into one event list, so the order between them is
// tested as well as their presence. A test first sets the fake's job list, which stands for the
// registration, then acts and compares the events or the value read back. The rule that picks a
// job from the list is tested directly on LaunchAtLogin, without a controller.
const QString helperId = QString::fromLatin1(HelperBundleIdentifier);

JobDictionary job(const QVariant& label, const QVariant& onDemand = QVariant())
{
    // An invalid QVariant leaves its key out, so job(helperId) has no OnDemand and job(QVariant(),
    // true) has no Label.
    JobDictionary d;
    if (label.isValid())
        d.insert(QStringLiteral("Label"), label);
    if (onDemand.isValid())
        d.insert(QStringLiteral("OnDemand"), onDemand);
    return d;
}

// The harness's controller with every notice, service call and alert recorded in order.
struct Recorder {
    ControllerHarness& h = ControllerHarness::create(ControllerHarness::onePanel(0.5f));
    std::vector<std::string> events;

    // The connections and observers capture this, so a Recorder has to stay where it was built and
    // must not be copied.
    Recorder()
    {
        QObject::connect(h.controller, &SolvaneAppDelegate::launchAtLoginWillChange, [this] { events.emplace_back("will"); });
        // Reads the property while the notice is being delivered, which shows that the new state
        // can already be read by whoever reacts to it.
        QObject::connect(h.controller, &SolvaneAppDelegate::launchAtLoginChanged, [this] {
            events.emplace_back(std::string("did, reads ") + (h.controller->property("launchAtLogin").toBool() ? "on" : "off"));
        });
        h.loginItems->observer = [this] {
            // Relies on the fake having stored the call before it tells the observer; otherwise
            // back() would give the previous call, or nothing to read on the first.
            const auto& [id, enabled] = h.loginItems->calls.back();
            events.push_back("service " + id.toStdString() + (enabled ? " on" : " off"));
        };
        // Any call into the fake application is logged as an alert, whatever its kind, so an
        // unexpected one upsets the expected list too.
        h.application->observer = [this](FakeApplicationServices::Call) { events.emplace_back("alert"); };
    }
    // Replaces the whole list. Off means a job whose OnDemand is false, not an empty list.
    void registered(bool on) { h.loginItems->jobs = QList<JobDictionary> { job(helperId, on) }; }
};

struct WriteCase {
    std::string name;
    bool registeredBefore;
    bool requested;
    bool accepted;
    std::vector<std::string> events;
    std::vector<FakeApplicationServices::Alert> alerts;
};

// These constants build on helperId and on one another. Within a file they are initialised from
// top to bottom, so their order matters.
const std::string service = "service " + helperId.toStdString();
const QString failedEnable = QStringLiteral("Couldn't add login helper app to login item list.");
const QString failedDisable = QStringLiteral("Couldn't remove login helper app from login item list.");

class PropertyWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(PropertyWrite, noticesServiceAndAlertInOrder)
{
    const WriteCase& c = GetParam();
    Recorder r;
    r.registered(c.registeredBefore);
    r.h.loginItems->accept = c.accepted;
    // The result tells that the property exists and could be written, not that the login items
    // agreed. It is true for refused writes too; a refusal shows in the events and alerts.
    ASSERT_TRUE(r.h.controller->setProperty("launchAtLogin", c.requested));
    EXPECT_EQ(r.events, c.events);
    // Stops the test on a different count, because the loop below indexes the recorded alerts by
    // the expected number.
    ASSERT_EQ(r.h.application->alerts.size(), c.alerts.size());
    for (std::size_t i = 0; i < c.alerts.size(); ++i) {
        EXPECT_EQ(r.h.application->alerts[i].title, c.alerts[i].title);
        EXPECT_EQ(r.h.application->alerts[i].informativeText, c.alerts[i].informativeText);
        EXPECT_EQ(r.h.application->alerts[i].button, c.alerts[i].button);
    }
}

const FakeApplicationServices::Alert enableAlert { QStringLiteral("An error ocurred"), failedEnable, QStringLiteral("OK") };
const FakeApplicationServices::Alert disableAlert { QStringLiteral("An error ocurred"), failedDisable, QStringLiteral("OK") };

// Writing the value that already holds still goes to the login items and sends both notices. A
// refusal puts the alert between the service call and the did-change notice, which then reads the
// old state: enableRefused ends in "reads off", enableAgainRefused in "reads on".
INSTANTIATE_TEST_SUITE_P(
    LaunchAtLogin, PropertyWrite,
    testing::Values(WriteCase { "enable", false, true, true, { "will", service + " on", "did, reads on" }, {} },
                    WriteCase { "disable", true, false, true, { "will", service + " off", "did, reads off" }, {} },
                    WriteCase { "enableAgain", true, true, true, { "will", service + " on", "did, reads on" }, {} },
                    WriteCase { "disableAgain", false, false, true, { "will", service + " off", "did, reads off" }, {} },
                    WriteCase { "enableRefused", false, true, false, { "will", service + " on", "alert", "did, reads off" },
                                { enableAlert } },
                    WriteCase { "disableRefused", true, false, false, { "will", service + " off", "alert", "did, reads on" },
                                { disableAlert } },
                    WriteCase { "enableAgainRefused", true, true, false, { "will", service + " on", "alert", "did, reads on" },
                                { enableAlert } }),
    CaseName());

TEST(LaunchAtLogin, everyReadAsksTheLoginItems)
{
    Recorder r;
    // Building the controller may already have read the list, so the count starts from here. Three
    // reads must then add exactly three copies, which rules out a cached value.
    const int before = r.h.loginItems->copies;
    EXPECT_FALSE(r.h.controller->property("launchAtLogin").toBool());
    // Changed outside the program (another tool, the session's settings): seen at the next read.
    r.registered(true);
    EXPECT_TRUE(r.h.controller->property("launchAtLogin").toBool());
    r.registered(false);
    EXPECT_FALSE(r.h.controller->property("launchAtLogin").toBool());
    EXPECT_EQ(r.h.loginItems->copies - before, 3);
    EXPECT_TRUE(r.events.empty()) << "reads send no notices";
}

TEST(LaunchAtLogin, readsTheFirstJobUnderTheHelpersLabel)
{
    struct Case {
        const char* name;
        std::optional<QList<JobDictionary>> jobs;
        bool expected;
    };
    // The first job whose label matches exactly decides, even if a later one disagrees: off
    // followed by on gives false. No list, an empty list and a missing OnDemand all read as off.
    const std::vector<Case> cases {
        { "no list", std::nullopt, false },
        { "empty list", QList<JobDictionary>(), false },
        { "on demand", QList { job(helperId, true) }, true },
        { "not on demand", QList { job(helperId, false) }, false },
        { "no OnDemand", QList { job(helperId) }, false },
        { "first decides, on", QList { job(helperId, true), job(helperId, false) }, true },
        { "first decides, off", QList { job(helperId, false), job(helperId, true) }, false },
        { "jobs without label passed over", QList { job(QVariant(), false), job(QVariant(), true), job(helperId, true) }, true },
        { "others passed over", QList { job(QStringLiteral("org.example.Other"), true), job(helperId, false) }, false },
        { "label differs in case", QList { job(helperId.toLower(), true) }, false },
        { "label is a prefix", QList { job(helperId + QStringLiteral(".x"), true) }, false },
    };
    for (const Case& c : cases) {
        FakeLoginItems items;
        items.jobs = c.jobs;
        EXPECT_EQ(LaunchAtLogin::willLaunchAppAtLogin(items), c.expected) << c.name;
    }
}

QCheckBox& launchAtLoginControl(ControllerHarness& h)
{
    // The box is found by its object name, so renaming it in the settings window breaks these
    // tests.
    auto* box = h.controller->loadSettingsWindow()->findChild<QCheckBox*>(QStringLiteral("launchAtLoginCtrl"));
    EXPECT_TRUE(box);
    return *box;
}

TEST(LaunchAtLogin, settingsControlShowsTheRegistration)
{
    Recorder r;
    QWidget& window = *r.h.controller->loadSettingsWindow();
    QCheckBox& box = launchAtLoginControl(r.h);
    EXPECT_TRUE(box.isEnabled());

    // When the window is shown, a read decides.
    r.registered(true);
    window.show();
    EXPECT_TRUE(box.isChecked());
    window.hide();
    // Changed while the window is hidden and without a notice, so only a fresh read on showing can
    // clear the box.
    r.registered(false);
    window.show();
    EXPECT_FALSE(box.isChecked());

    // The user's click writes the property; the control then shows what a read gives.
    QTest::mouseClick(&box, Qt::LeftButton);
    EXPECT_EQ(r.events, (std::vector<std::string> { "will", service + " on", "did, reads on" }));
    EXPECT_TRUE(box.isChecked());
    r.events.clear();
    QTest::mouseClick(&box, Qt::LeftButton);
    EXPECT_EQ(r.events, (std::vector<std::string> { "will", service + " off", "did, reads off" }));
    EXPECT_FALSE(box.isChecked());

    // Refused: after the alert the control shows the registration as it still is.
    r.events.clear();
    r.h.loginItems->accept = false;
    // The click itself ticks the box. It ends unticked because the did-change notice makes it take
    // the value read back, which is still off.
    QTest::mouseClick(&box, Qt::LeftButton);
    EXPECT_EQ(r.events, (std::vector<std::string> { "will", service + " on", "alert", "did, reads off" }));
    EXPECT_FALSE(box.isChecked());

    // Every did-change notice reloads it, whoever wrote the property.
    r.h.loginItems->accept = true;
    // Calls the setter without touching the box, so the tick can come only through the notice.
    r.h.controller->setLaunchAtLogin(true);
    EXPECT_TRUE(box.isChecked());
    window.hide();
}

} // namespace
