// The engine's screens driven as a person would: a script of steps, each waiting for a visible top-level
// dialog, acts from a timer inside the dialogs' nested event loops.
#include <zentaro-screens/helpers.h>
#include <zentaro-screens/modal_alert.h>
#include <zentaro-screens/modal_select.h>

#include "handoff.h"
#include "reader_registry.h"
#include "selection_view.h"
#include "screen_testing.h"
#include "scripted_user.h"

#include <carrier/open_container.h>
#include <dialogs/window_context.h>
#include <gost_engine.h>
#include <zovivira/capi.h>
#include <zovivira/owned.h>
#include <random/screen.h>
#include <support/registry.h>
#include <support/supsys_ids.h>
#include <support/trace.h>
#include <support/sandbox.h>
#include <winapi/errors.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtCore/QTranslator>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <string>
#include <thread>

using ql::ui_testing::saveGrab;
using ql::ui_testing::Script;
using ql::ui_testing::ScriptedUser;
namespace zs = zentaro::screens;
using namespace zentaro::screens::testing;

namespace {

void type(QWidget *alert, const char *field, const QString &text) { ScriptedUser(alert).type(field, text); }

// "Введите PIN" as the engine hands it over, in Windows-1251.
constexpr const char *kEnterPin = "\xC2\xE2\xE5\xE4\xE8\xF2\xE5 PIN";

std::string bytes(const zt::SecretBytes &secret) {
    return std::string(reinterpret_cast<const char *>(secret.data()), secret.size());
}

// A few keys of both string tables, as a host would install them.
class TestTranslator : public QTranslator {
public:
    QString translate(const char *context, const char *source, const char * = nullptr, int = -1) const override {
        const std::string key = std::string(context) + "/" + source;
        if (key == "Kv_Localizable/Select:") return "Выберите:";
        if (key == "Kv_Short/Select:") return "Выбор:";
        if (key == "Kv_Localizable/5") return "Отказано в доступе";
        if (key == "Kv_Localizable/Cancel") return "Отмена";
        return {};
    }
    bool isEmpty() const override { return false; }
};

}  // namespace

TEST(ScreenHelpers, GroupedCellMargins) {
    const struct { double width, margin; } cases[] = {{15, 5}, {320, 10}, {500, 31}, {600, 36}, {1000, 45}};
    for (const auto &c : cases) EXPECT_EQ(groupedCellMarginWithTableWidth(c.width), c.margin) << c.width;
}

TEST(ScreenHelpers, LocalisationByIdiomAndOrientation) {
    TestTranslator translator;
    QCoreApplication::installTranslator(&translator);
    EXPECT_EQ(KvSimpleLocalizedString("Select:"), "Выберите:");
    EXPECT_EQ(KvSimpleLocalizedString("No such key"), "No such key");
    zs::setDeviceIdiom(zs::DeviceIdiom::phone);
    EXPECT_EQ(KvGetLocalizedString("Select:", true), "Выбор:");
    EXPECT_EQ(KvGetLocalizedString("Select:", false), "Выберите:");
    zs::setDeviceIdiom(zs::DeviceIdiom::tablet);
    EXPECT_EQ(KvGetLocalizedString("Select:", true), "Выберите:");
    QCoreApplication::removeTranslator(&translator);
}

TEST(ScreenHelpers, CellFieldAlignmentFollowsTheLabel) {
    std::unique_ptr<QWidget> labelled(makeCell(nullptr, QRect(0, 0, 320, 44), true, "Name", 7, "x", "y"));
    auto *field = labelled->findChild<QLineEdit *>("textField");
    EXPECT_TRUE(field->alignment() & Qt::AlignRight);
    EXPECT_EQ(field->property("tag").toInt(), 7);
    EXPECT_EQ(field->palette().color(QPalette::Text), QColor(56, 84, 135));
    std::unique_ptr<QWidget> bare(makeCell(nullptr, QRect(0, 0, 320, 44), false, "", 1, "x", "y"));
    EXPECT_TRUE(bare->findChild<QLineEdit *>("textField")->alignment() & Qt::AlignLeft);
}

TEST(ModalAlerts, AskAndDisplayMessageAnswers) {
    const struct {
        bool ask;
        int button;
        bool answer;
    } cases[] = {{true, 0, true}, {true, 1, false}, {false, 0, false}, {false, 1, true}};
    for (const auto &c : cases) {
        Script script;
        script.then(titled("Вопрос"), [&](QWidget *alert) {
            saveGrab(alert, c.ask ? "ask" : "display");
            press(alert, c.button);
        });
        const bool answer = c.ask ? ModalAlert::ask("Вопрос", "Добавить сертификат?")
                                  : ModalAlert::displayMessage("Вопрос", "Сообщение");
        EXPECT_EQ(answer, c.answer) << c.ask << c.button;
        EXPECT_TRUE(script.done());
    }
}

TEST(ModalAlerts, TwoFieldPlaceholdersOnlyWhenBothAreSecure) {
    const struct {
        bool secure1, secure2;
        QString placeholder1, placeholder2;
    } cases[] = {{true, true, "<password>", "<confirmation>"}, {true, false, "", ""}, {false, false, "", ""}};
    for (const auto &c : cases) {
        Script script;
        script.then(titled("Два поля"), [&](QWidget *alert) {
            auto *out1 = alert->findChild<QLineEdit *>("out1");
            auto *out2 = alert->findChild<QLineEdit *>("out2");
            EXPECT_EQ(out1->placeholderText(), c.placeholder1);
            EXPECT_EQ(out2->placeholderText(), c.placeholder2);
            EXPECT_EQ(out1->echoMode() == QLineEdit::Password, c.secure1);
            EXPECT_EQ(out2->echoMode() == QLineEdit::Password, c.secure2);
            type(alert, "out1", "один");
            type(alert, "out2", "два");
            saveGrab(alert, "two-fields");
            press(alert, 1);
        });
        QString first, second;
        EXPECT_EQ(ModalAlert::queryTwoFields("Два поля", "", &first, c.secure1, &second, c.secure2), 1);
        EXPECT_EQ(first, "один");
        EXPECT_EQ(second, "два");
    }
}

TEST(ModalAlerts, ErrorAlertShowsTheTranslatedCode) {
    TestTranslator translator;
    QCoreApplication::installTranslator(&translator);
    ModalAlert::alertError("Получение шаблонов", 5);
    QWidget *alert = visibleAlert("CustomAlertController");
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->findChild<QLabel *>("title")->text(), "Получение шаблонов failed. Error: Отказано в доступе");
    EXPECT_FALSE(alert->findChild<QLabel *>("message")->isVisible());
    EXPECT_TRUE(alert->windowFlags() & Qt::WindowStaysOnTopHint);
    saveGrab(alert, "alert-error");
    QPointer<QWidget> watched(alert);
    press(alert, 0);
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return watched.isNull(); }));
    QCoreApplication::removeTranslator(&translator);
}

TEST(ModalAlerts, TheErrorAlertWritesItsLogLine) {
    // The system log echoes to standard error, which goes to a file, in a process of its own.
    ql::ui_testing::RunInFreshProcess({}, [] {
        FILE *captured = std::tmpfile();
        ASSERT_NE(captured, nullptr);
        const int saved = dup(STDERR_FILENO);
        dup2(fileno(captured), STDERR_FILENO);
        openlog("zt_screens_tests", LOG_PERROR, LOG_USER);
        ModalAlert::alertError("Получение шаблонов", 5);
        closelog();
        dup2(saved, STDERR_FILENO);
        close(saved);
        std::string written(4096, '\0');
        std::rewind(captured);
        written.resize(std::fread(written.data(), 1, written.size(), captured));
        std::fclose(captured);
        EXPECT_NE(written.find("Получение шаблонов failed. Error 5.\n"), std::string::npos) << written;
        QWidget *alert = visibleAlert("CustomAlertController");
        ASSERT_NE(alert, nullptr);
        press(alert, 0);
    });
}

TEST(ModalAlerts, TheFunctionalCarrierAlertCancelsWhateverIsPressed) {
    // Nothing takes its PIN anywhere, so no button may read as accepted.
    for (const int button : {0, 1}) {
        Script script;
        script.then(titled("Носитель", "FKCModalAlert"), [&](QWidget *alert) {
            EXPECT_EQ(alert->findChild<QLineEdit *>("out1")->echoMode(), QLineEdit::Password);
            type(alert, "out1", "1234");
            saveGrab(alert, QStringLiteral("fkc-%1").arg(button));
            press(alert, button);
        });
        EXPECT_EQ(FKCModalAlert::queryField("Носитель", "Введите PIN", nullptr, nullptr, true),
                  static_cast<int64_t>(SCARD_W_CANCELLED_BY_USER));
        EXPECT_TRUE(script.done());
    }
}

TEST(HandOff, ReadPinCutsAndConvertsAndReportsTheSwitch) {
    const std::string cyrillic = "\xCF\xE8\xED";  // "Пин" in Windows-1251
    const struct {
        QString typed;
        bool saveEnabled, turnOn;
        std::string pin;
        bool saved;
    } cases[] = {
        {"123456789", false, false, "12345678", false},
        {"1234", true, true, "1234", true},
        {"Пин", true, false, cyrillic, false},
        {"密码", false, true, "", false},
    };
    for (const auto &c : cases) {
        Script script;
        script.then(titled("PIN"), [&](QWidget *alert) {
            auto *remember = alert->findChild<QCheckBox *>("savePassword");
            ASSERT_NE(remember, nullptr);
            EXPECT_TRUE(remember->isVisible());
            EXPECT_EQ(remember->isEnabled(), c.saveEnabled);
            if (c.turnOn) ScriptedUser(alert).click(remember);
            EXPECT_EQ(alert->findChild<QLineEdit *>("out1")->echoMode(), QLineEdit::Password);
            type(alert, "out1", c.typed);
            saveGrab(alert, "read-pin");
            press(alert, 1);
        });
        zt::SecretBytes pin = zt::SecretBytes::copyOf("old", 3);
        bool saved = false;
        int answer = -1;
        std::thread worker([&] { answer = zs::ios_read_pin("PIN", kEnterPin, pin, 8, c.saveEnabled, &saved); });
        EXPECT_TRUE(ScriptedUser::waitFor([&] { return script.done(); }));
        worker.join();
        EXPECT_EQ(answer, 1);
        EXPECT_EQ(bytes(pin), c.pin) << c.typed.toStdString();
        EXPECT_EQ(saved, c.saved) << c.typed.toStdString();
    }
}

TEST(HandOff, DialogsOfTwoWorkersAndTheGuiThreadNest) {
    // Worker A's alert is up when worker B hands off; the GUI thread's own message opens on top of both (a
    // fourth hand-off served meanwhile). The user answers the innermost first. Everything the test does while
    // an alert waits runs from the script's timer, inside the alerts' nested event loops.
    zt::SecretBytes pinA, first, second;
    std::atomic<int> answerA = -1, answerB = -1, displayAnswer = -1;
    std::thread a, b;
    Script script;
    script.then(titled("A"), [&](QWidget *) {
        b = std::thread([&] { answerB = zs::ios_read_pin_two_fields(nullptr, "B", first, second, 10); });
    });
    script.then(titled("B"),
                [&](QWidget *) { QTimer::singleShot(0, [&] { displayAnswer = zs::ios_display_message(kEnterPin); }); });
    script.then(titled("Korvel CSP"), [&](QWidget *alert) {
        EXPECT_EQ(alert->findChild<QLabel *>("message")->text(), "Введите PIN");
        EXPECT_NE(visibleAlert("ModalAlert", "A"), nullptr);
        EXPECT_NE(visibleAlert("ModalAlert", "B"), nullptr);
        saveGrab(alert, "display-message");
        press(alert, 1);
    });
    script.then(titled("B"), [&](QWidget *alert) {
        type(alert, "out1", "bb");
        type(alert, "out2", "bbb");
        press(alert, 1);
    });
    script.then(titled("A"), [&](QWidget *alert) {
        type(alert, "out1", "aaaa");
        press(alert, 0);
    });
    a = std::thread([&] { answerA = zs::ios_read_pin("A", "", pinA, 10, false, nullptr); });
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return script.done() && answerA != -1; }));
    a.join();
    if (b.joinable()) b.join();
    EXPECT_EQ(displayAnswer.load(), 1);
    EXPECT_EQ(answerB.load(), 1);
    EXPECT_EQ(bytes(first), "bb");
    EXPECT_EQ(bytes(second), "bbb");
    EXPECT_EQ(answerA.load(), 0);
    EXPECT_EQ(bytes(pinA), "aaaa");
}

TEST(HandOff, OnTheGuiThreadTheDialogShowsDirectly) {
    Script script;
    script.then(titled("B"), [&](QWidget *alert) {
        EXPECT_EQ(alert->findChild<QLabel *>("message")->text(), "");
        type(alert, "out1", "12");
        type(alert, "out2", "34");
        press(alert, 1);
    });
    zt::SecretBytes first, second;
    EXPECT_EQ(zs::ios_read_pin_two_fields(nullptr, "B", first, second, 10), 1);
    EXPECT_EQ(bytes(first), "12");
    EXPECT_EQ(bytes(second), "34");
}

TEST(HandOff, WithoutAnApplicationEveryEntryCancelsAtOnce) {
    ql::ui_testing::RunWithoutApplication([] {
        zt::SecretBytes pin, first, second;
        bool saved = false;
        EXPECT_EQ(zs::ios_display_message("x"), 0);
        EXPECT_EQ(zs::ios_read_pin("t", "m", pin, 8, true, &saved), 0);
        EXPECT_EQ(zs::ios_read_pin_two_fields(nullptr, "h", first, second, 8), 0);
        EXPECT_EQ(zs::ios_fkc_read_pin(nullptr, nullptr), static_cast<int>(SCARD_W_CANCELLED_BY_USER));
        EXPECT_EQ(zs::ios_enum_containers("h", {"a", "b"}), 0);
        BYTE buffer[8];
        size_t length = sizeof buffer;
        EXPECT_EQ(KvEngineScreenEntries().read_pin("t", "m", buffer, &length, 1, nullptr), 0);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(ios_verify_root_cert_thumbprint("AB"), 0);
        EXPECT_FALSE(ask_credential("p", pin));
        EXPECT_EQ(pin.size(), 0u);
        EXPECT_FALSE(saved);
    });
}

namespace {

QStringList numbered(int count) {
    QStringList items;
    for (int i = 1; i <= count; ++i) items.append(QStringLiteral("Контейнер %1").arg(i));
    return items;
}

bool grey(zs::SelectionViewController &screen, int row) {
    return screen.table()->item(row, 0)->foreground().color() == QColor(Qt::lightGray);
}

}  // namespace

TEST(ModalSelect, PagingFollowsTheTableHeight) {
    // 500 high with rows of 44: r = 46, (500 - 92) / 46 = 8 rows, Up and Down around 6 items. A table too low
    // for a page still shows Up, one item and Down.
    const struct {
        int items, height;
        bool paging;
        int rows;
    } cases[] = {{8, 500, false, 8}, {9, 500, true, 8}, {0, 500, false, 0}, {9, 100, true, 3}};
    for (const auto &c : cases) {
        zs::SelectionViewController screen(numbered(c.items));
        screen.table()->verticalHeader()->setDefaultSectionSize(44);
        screen.table()->setFixedHeight(c.height);
        screen.reloadData();
        EXPECT_EQ(screen.needScroll(), c.paging) << c.items;
        EXPECT_EQ(screen.rowsNumber(), c.rows) << c.items;
        EXPECT_EQ(screen.table()->rowCount(), c.rows + 1) << "and the Cancel row";
    }
}

TEST(ModalSelect, UpAndDownTurnThePages) {
    zs::SelectionViewController screen(numbered(14));
    screen.table()->verticalHeader()->setDefaultSectionSize(44);
    screen.table()->setFixedHeight(500);
    screen.resize(400, 600);
    screen.show();
    ASSERT_TRUE(screen.needScroll());
    EXPECT_TRUE(grey(screen, 0)) << "Up on the first page";
    tapRow(screen, 0);
    EXPECT_EQ(screen.baseRowNumber(), 0);
    tapRow(screen, 7);
    EXPECT_EQ(screen.baseRowNumber(), 6);
    EXPECT_EQ(screen.rowToItemNumber(1), 6);
    saveGrab(&screen, "second-page");
    tapRow(screen, 7);
    EXPECT_EQ(screen.baseRowNumber(), 8) << "a short last page shows the last full page";
    tapRow(screen, 7);
    EXPECT_EQ(screen.baseRowNumber(), 8) << "Down on the last page keeps it";
    tapRow(screen, 0);
    EXPECT_EQ(screen.baseRowNumber(), 2);
    tapRow(screen, 0);
    EXPECT_EQ(screen.baseRowNumber(), 0);
    tapRow(screen, 7);
    EXPECT_EQ(screen.ret(), -1);
    tapRow(screen, 1);
    EXPECT_EQ(screen.ret(), 7) << "the first item of the second page";
}

TEST(ModalSelect, AnswersTheChosenItemOrZero) {
    TestTranslator translator;
    QCoreApplication::installTranslator(&translator);
    const struct {
        int items;
        int row;  // the table row tapped; the last row is Cancel
        int answer;
        QString header;
    } cases[] = {
        {3, 0, 1, "Выберите:"}, {3, 2, 3, "Выберите:"}, {3, 3, 0, "Выберите:"}, {0, 0, 0, "No items to select."}};
    for (const auto &c : cases) {
        Script script;
        script.then("SelectionViewController", [&](QWidget *widget) {
            auto &screen = *static_cast<zs::SelectionViewController *>(widget);
            EXPECT_EQ(widget->findChild<QLabel *>("sectionHeader")->text(), c.header);
            EXPECT_TRUE(widget->windowTitle().isEmpty()) << "the title handed over is not shown";
            EXPECT_EQ(screen.table()->item(screen.table()->rowCount() - 1, 0)->text(), "Отмена");
            saveGrab(widget, QStringLiteral("list-%1").arg(c.items));
            tapRow(screen, c.row);
        });
        // "Список контейнеров:" in Windows-1251.
        const char *kTitle = "\xD1\xEF\xE8\xF1\xEE\xEA \xEA\xEE\xED\xF2\xE5\xE9\xED\xE5\xF0\xEE\xE2:";
        std::vector<std::string> items;
        for (int i = 0; i < c.items; ++i) items.push_back("\xCA" + std::to_string(i));  // "К<i>" in Windows-1251
        std::atomic<int> answer = -1;
        std::thread worker([&] { answer = zs::ios_enum_containers(kTitle, items); });
        EXPECT_TRUE(ScriptedUser::waitFor([&] { return answer != -1; }));
        worker.join();
        EXPECT_EQ(answer.load(), c.answer) << c.items << " " << c.row;
        EXPECT_EQ(visibleAlert("SelectionViewController"), nullptr) << "hidden on return";
    }
    QCoreApplication::removeTranslator(&translator);
}

TEST(EngineEntries, TheLibraryFillsTheEnginesTableAndItsPinBuffersAreCut) {
    const ENGINE_SCREEN_ENTRIES entries = KvEngineScreenEntries();
    ASSERT_NE(entries.read_pin, nullptr);
    EXPECT_EQ(entries.verify_root_cert_thumbprint, &ios_verify_root_cert_thumbprint);
    Script script;
    script.then(titled("PIN"), [&](QWidget *alert) {
        type(alert, "out1", "123456");
        press(alert, 1);
    });
    script.then("SelectionViewController",
                [&](QWidget *list) { tapRow(*static_cast<zs::SelectionViewController *>(list), 1); });
    BYTE pin[4] = {};
    size_t length = sizeof pin;
    int save = -1, button = -1;
    std::atomic<int> chosen = -1;
    const char *items[] = {"a", "b"};
    std::thread worker([&] {
        button = entries.read_pin("PIN", "", pin, &length, 0, &save);
        chosen = entries.enum_containers("", items, 2);
    });
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return chosen != -1; }));
    worker.join();
    EXPECT_EQ(button, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(pin), length), "1234");
    EXPECT_EQ(save, 0);
    EXPECT_EQ(chosen.load(), 2);
}

namespace {

// A message of the engine as the carrier layer and the store build it: UTF-8 text, the screen's own title.
KV_MESSAGE_RECORD Message(const char *text, uint16_t style) { return {0, 0, style, nullptr, text, nullptr}; }

// Loads the screen library that the configuration names into a process that has no entries, as a host that
// links none, and shows one message: the answer, with the user pressing OK whenever an alert shows.
DWORD PromptWithConfiguredLibrary(const char *configured) {
    KvSetEngineScreenEntries(nullptr);
    EXPECT_EQ(support_registry_put_string("\\config\\apppath\\libkvui.so", configured), 0u);
    Script script;
    script.then(titled("Korvel CSP"), [&](QWidget *alert) { press(alert, 1); });
    const KV_MESSAGE_RECORD message = Message("Библиотека экранов загружена", KV_MESSAGE_STYLE_ANSWERED);
    return KvDisplayMessageEx(&message);
}

}  // namespace

TEST(EngineEntries, TheFirstPromptWithoutEntriesLoadsTheConfiguredLibrary) {
    QTemporaryDir tree;
    ql::ui_testing::RunInFreshProcess(OwnConfiguration(tree), [] {
        EXPECT_EQ(PromptWithConfiguredLibrary(ZT_SCREENS_LIBRARY), KV_MESSAGE_SHOWN_ANSWERED);
        EXPECT_NE(dlopen(ZT_SCREENS_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr);
        EXPECT_NE(KvEngineScreenEntries().display_message, nullptr);
    });
}

TEST(EngineEntries, ABareLibraryNameIsNeverSearchedFor) {
    // The library is on the search path, but a name without a path is the environment's choice, not the
    // configuration's: nothing is loaded and the prompt is cancelled.
    QTemporaryDir tree;
    ql::ui_testing::RunInFreshProcess(OwnConfiguration(tree), [] {
        EXPECT_EQ(PromptWithConfiguredLibrary(ZT_SCREENS_SONAME), SCARD_W_CANCELLED_BY_USER);
        EXPECT_EQ(dlopen(ZT_SCREENS_SONAME, RTLD_NOW | RTLD_NOLOAD), nullptr);
        EXPECT_EQ(KvEngineScreenEntries().display_message, nullptr);
    });
}

TEST(EngineEntries, MessagesAnswerByTheButtonAndTheStyle) {
    EXPECT_EQ(KvDisplayMessageEx(nullptr), static_cast<DWORD>(E_INVALIDARG));
    const struct {
        uint16_t style;
        int button;
        DWORD answer;
    } cases[] = {{0x87, 1, KV_MESSAGE_SHOWN_ANSWERED}, {0x07, 1, 0}, {0x87, 0, SCARD_W_CANCELLED_BY_USER}};
    for (const auto &c : cases) {
        Script script;
        script.then(titled("Korvel CSP"), [&](QWidget *alert) {
            // A catalogue text arrives as UTF-8.
            EXPECT_EQ(alert->findChild<QLabel *>("message")->text(), "Вставьте ключевой носитель");
            saveGrab(alert, QStringLiteral("message-%1").arg(c.button));
            press(alert, c.button);
        });
        const KV_MESSAGE_RECORD message = Message("Вставьте ключевой носитель", c.style);
        EXPECT_EQ(OnWorker([&] { return KvDisplayMessageEx(&message); }, script), c.answer)
            << c.style << " " << c.button;
    }
}

namespace {

// An enumeration over a fixed list of containers of one reader.
struct Containers {
    std::vector<std::string> names;
    size_t next = 0;
};

selectwnd_config Enumeration(Containers &containers) {
    selectwnd_config config{};
    config.size = sizeof config;
    config.user_data = &containers;
    config.selectwnd_enum_open = [](void *data, void **, DWORD) -> DWORD {
        static_cast<Containers *>(data)->next = 0;
        return 0;
    };
    config.selectwnd_enum_next = [](void *data, void *, selectwnd_item *item) -> DWORD {
        auto &list = *static_cast<Containers *>(data);
        if (list.next == list.names.size()) return ERROR_NO_MORE_ITEMS;
        std::snprintf(item->container_name, sizeof item->container_name, "%s", list.names[list.next++].c_str());
        std::snprintf(item->nickname, sizeof item->nickname, "HDIMAGE");
        return 0;
    };
    config.selectwnd_enum_close = [](void *, void *) -> DWORD { return 0; };
    return config;
}

}  // namespace

namespace {

// The list title the engine hands the screen, recorded on its way to the screen library's entry.
std::string listTitle;
int (*shownList)(const char *, const char *const *, size_t) = nullptr;
int RecordListTitle(const char *header, const char *const *items, size_t count) {
    listTitle = header;
    return shownList(header, items, count);
}

}  // namespace

namespace {

// The user's choice on the container list the call raises: the names listed (in the list's order) are recorded,
// the row of the tapped name is tapped (Cancel, the last row, when null); the call's answer and the name it gave.
struct Choice {
    std::vector<std::string> listed;
    std::optional<DWORD> answer;
    std::string name;
};

Choice ChooseOnTheList(const char *tapped, const std::function<DWORD(char *)> &call) {
    Choice choice;
    Script script;
    script.then("SelectionViewController", [&](QWidget *list) {
        auto &screen = *static_cast<zs::SelectionViewController *>(list);
        QTableWidget *table = screen.table();
        int row = table->rowCount() - 1;
        for (int i = 0; i + 1 < table->rowCount(); ++i) {
            choice.listed.push_back(table->item(i, 0)->text().toStdString());
            if (tapped != nullptr && choice.listed.back() == tapped) row = i;
        }
        saveGrab(list, QStringLiteral("containers-%1").arg(choice.listed.size()));
        tapRow(screen, row);
    });
    char name[KV_SELECT_CONTAINER_OUT] = {};
    // The script's one step checks that the list shows even when empty.
    choice.answer = OnWorker([&] { return call(name); }, script);
    choice.name = name;
    return choice;
}

}  // namespace

TEST(EngineEntries, TheContainerChoiceListsTheNamesAndAnswersTheFullName) {
    ENGINE_SCREEN_ENTRIES recording = KvEngineScreenEntries();
    shownList = recording.enum_containers;
    recording.enum_containers = RecordListTitle;
    const ENGINE_SCREEN_ENTRIES previous = KvSetEngineScreenEntries(&recording);
    const struct {
        std::vector<std::string> names;
        DWORD flags;  // bit 5 asks for the second title (the same text in the catalogue)
        const char *tapped;
        DWORD answer;
        const char *name;
    } cases[] = {
        {{"первый", "второй", "третий"}, 0, "второй", 0, "\\\\.\\HDIMAGE\\второй"},
        {{}, 0x20, nullptr, SCARD_W_CANCELLED_BY_USER, ""},
    };
    for (const auto &c : cases) {
        Containers containers{c.names};
        selectwnd_config config = Enumeration(containers);
        config.flags = c.flags;
        listTitle.clear();
        const Choice choice = ChooseOnTheList(c.tapped, [&](char *name) { return KvSelectContainer(&config, name); });
        EXPECT_EQ(choice.listed, c.names) << "in the enumeration's order";
        EXPECT_EQ(choice.answer, c.answer);
        EXPECT_EQ(choice.name, c.name);
        EXPECT_EQ(listTitle, "Container list:");
    }
    KvSetEngineScreenEntries(&previous);
}

TEST(EngineEntries, TheContainerChoiceOverDirectoryContainersAnswersTheChosenOnesFullName) {
    // Three containers on the directory reader, then the user picks the second through the provider's parameter:
    // the list is the carrier layer's own walk over the reader's folders.
    const std::vector<std::string> names = {"первый", "второй", "третий"};
    QTemporaryDir tree;
    ql::ui_testing::RunInFreshProcess(OwnConfiguration(tree), [&] {
        for (const std::string &name : names) {
            zt::capi::OwnedProvider made;
            // Silent: the new containers' passwords are not what this row shows.
            ASSERT_TRUE(CryptAcquireContextA(made.out(), ("\\\\.\\HDIMAGE\\" + name).c_str(), nullptr,
                                             PROV_GOST_2012_256, CRYPT_NEWKEYSET | CRYPT_SILENT))
                << name << std::hex << " " << GetLastError();
            // A container is written once it holds a key.
            zt::capi::OwnedKey key;
            ASSERT_TRUE(CryptGenKey(made.get(), AT_SIGNATURE, 0, key.out())) << std::hex << GetLastError();
        }
        zt::capi::OwnedProvider provider;
        ASSERT_TRUE(CryptAcquireContextA(provider.out(), nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
        const auto select = [&](char *name) {
            DWORD length = KV_SELECT_CONTAINER_OUT;
            return CryptGetProvParam(provider.get(), PP_SELECT_CONTAINER, reinterpret_cast<BYTE *>(name), &length, 0)
                       ? DWORD{0}
                       : GetLastError();
        };
        Choice choice = ChooseOnTheList("второй", select);
        std::sort(choice.listed.begin(), choice.listed.end());
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(choice.listed, sorted);
        EXPECT_EQ(choice.answer, 0u);
        EXPECT_EQ(choice.name, "\\\\.\\HDIMAGE\\второй");
        // Cancel on the same list.
        EXPECT_EQ(ChooseOnTheList(nullptr, select).answer, SCARD_W_CANCELLED_BY_USER);
    });
}

namespace {

// A carrier behind the password dialog's callbacks: one PIN, its tries, and the PINs it was given (UTF-8).
struct DialogCarrier {
    std::string pin;
    DWORD tries = 3;
    std::vector<std::string> presented, changed;
    std::vector<int> options;
};

DWORD CarrierInfo(PWDFKC_CONTEXT *context, uint64_t, BYTE *bytes) {
    window_auth_info info{};
    info.tries_left = reinterpret_cast<DialogCarrier *>(context)->tries;
    std::memcpy(bytes, &info, sizeof info);
    return 0;
}

DWORD CarrierPresent(PWDFKC_CONTEXT *context, uint64_t, const window_answer *answer) {
    auto &carrier = *reinterpret_cast<DialogCarrier *>(context);
    carrier.presented.emplace_back(answer->text);
    carrier.options.push_back(answer->options);
    if (carrier.pin == answer->text) return 0;
    --carrier.tries;
    return SCARD_W_WRONG_CHV;
}

DWORD CarrierChange(PWDFKC_CONTEXT *context, uint64_t, const window_answer *answer) {
    reinterpret_cast<DialogCarrier *>(context)->changed.emplace_back(answer->text);
    return 0;
}

CRYPTOAPI_PASSWORD_FKC_WND_CONFIG DialogConfiguration(DWORD mode) {
    CRYPTOAPI_PASSWORD_FKC_WND_CONFIG config{};
    config.mode = mode;
    config.title = const_cast<char *>("Вход");
    config.header_ask = const_cast<char *>("Введите PIN носителя");
    config.header_change = const_cast<char *>("Новый PIN носителя");
    config.text_2079 = const_cast<char *>("Введённые PIN не совпадают");
    config.main_type = 0x22;
    config.main_term = const_cast<char *>("PIN");
    config.main_min_length = 4;
    config.main_max_length = 16;
    config.get_auth_info = CarrierInfo;
    config.set_password = CarrierPresent;
    config.set_container = CarrierChange;
    return config;
}

DWORD RunDialog(DialogCarrier &carrier, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG &config, const Script &script) {
    return OnWorker([&] { return KvQueryPinEx(reinterpret_cast<PWDFKC_CONTEXT *>(&carrier), &config); }, script);
}

// The step for the alert whose title or message holds that text (the one before it may not have gone yet).
Script::Find AlertWhose(QString (*text)(QWidget *), const QString &part) {
    return [=] {
        return ql::ui_testing::visibleTopLevel("ModalAlert",
                                               [&](QWidget *alert) { return text(alert).contains(part); });
    };
}

}  // namespace

TEST(PinDialog, AWrongPinIsAskedAgainWithTheTriesWarning) {
    DialogCarrier carrier;
    carrier.pin = "пароль";
    CRYPTOAPI_PASSWORD_FKC_WND_CONFIG config = DialogConfiguration(KV_WINDOW_ASK);
    config.save_box = 0x03;  // the user may ask for the PIN to be saved
    Script script;
    script.then(titled("Вход"), [&](QWidget *alert) {
        EXPECT_EQ(MessageOf(alert), "Введите PIN носителя") << "no warning before the first try";
        EXPECT_TRUE(alert->findChild<QCheckBox *>("savePassword")->isEnabled());
        type(alert, "out1", "1111");
        saveGrab(alert, "ask");
        press(alert, 1);
    });
    script.then(AlertWhose(MessageOf, "Wrong"), [&](QWidget *alert) {
        EXPECT_EQ(TitleOf(alert), "Вход");
        EXPECT_EQ(MessageOf(alert), "Введите PIN носителя\nWrong PIN, 2 tries left");
        type(alert, "out1", "пароль");
        ScriptedUser(alert).click("savePassword");
        saveGrab(alert, "ask-again");
        press(alert, 1);
    });
    EXPECT_EQ(RunDialog(carrier, config, script), 0u);
    // Typed in Windows-1251, the PIN reaches the carrier in UTF-8.
    EXPECT_EQ(carrier.presented, (std::vector<std::string>{"1111", "пароль"}));
    EXPECT_EQ(carrier.options, (std::vector<int>{0, 0x02})) << "the switch turned on asks the carrier to save";
}

TEST(PinDialog, DifferentNewEntriesBringTheAlertBackWithTheMismatchText) {
    DialogCarrier carrier;
    const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG config = DialogConfiguration(KV_WINDOW_CHANGE);
    Script script;
    script.then(titled(QString()), [&](QWidget *alert) {
        // The two-field alert shows its text as the title.
        EXPECT_EQ(TitleOf(alert), "Новый PIN носителя");
        type(alert, "out1", "новый1");
        type(alert, "out2", "новый2");
        saveGrab(alert, "change");
        press(alert, 1);
    });
    script.then(AlertWhose(TitleOf, "не совпадают"), [&](QWidget *alert) {
        EXPECT_EQ(TitleOf(alert), "Новый PIN носителя\nВведённые PIN не совпадают");
        type(alert, "out1", "новый1");
        type(alert, "out2", "новый1");
        saveGrab(alert, "change-again");
        press(alert, 1);
    });
    EXPECT_EQ(RunDialog(carrier, config, script), 0u);
    EXPECT_EQ(carrier.changed, std::vector<std::string>{"новый1"});
}

namespace {

// Every trace module at its most verbose (every level in every sink, every part of a line, hex dumps), the system
// log echoed to standard error and both standard streams into a file: what the process writes meanwhile.
class FullTracing {
public:
    FullTracing() {
        for (const char *module : {SUPPORT_DB_MODULE_KVCSP, SUPPORT_DB_MODULE_ZOVIVIRA, SUPPORT_DB_MODULE_PKIVALIDATOR,
                                   SUPPORT_DB_MODULE_PCSC, SUPPORT_DB_MODULE_LIBSSP, "support"}) {
            const std::string key = std::string("\\config\\debug\\") + module;
            EXPECT_EQ(support_registry_put_long(key.c_str(), 0x3FFFFFFF), 0u);
            EXPECT_EQ(support_registry_put_long((key + "_fmt").c_str(), 0x3F), 0u);
        }
        std::fflush(nullptr);
        captured_ = std::tmpfile();
        for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
            saved_.push_back(dup(stream));
            dup2(fileno(captured_), stream);
        }
        openlog("zt_screens_tests", LOG_PERROR, LOG_USER);
    }
    // Ends the capture; what was written.
    std::string Written() {
        std::fflush(nullptr);
        closelog();
        for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
            dup2(saved_[static_cast<size_t>(stream - STDOUT_FILENO)], stream);
            close(saved_[static_cast<size_t>(stream - STDOUT_FILENO)]);
        }
        std::rewind(captured_);
        std::string written;
        char chunk[4096];
        for (size_t read; (read = std::fread(chunk, 1, sizeof chunk, captured_)) > 0;) written.append(chunk, read);
        std::fclose(captured_);
        return written;
    }

private:
    FILE *captured_ = nullptr;
    std::vector<int> saved_;
};

// A version-4 container on the directory reader under a password the user types.
constexpr char kRoadContainer[] = "\\\\.\\HDIMAGE\\qt-road";
const QString kRoadPassword = QStringLiteral("road-7pass");
constexpr char kRoadMessage[] = "signed after the password alert";
constexpr char kHeaderVersion[] = "\\config\\parameters\\DefaultLegacyHeaderVersion";

// Makes the container and its signature key on a worker; the key's public key is left in the tree.
DWORD MakeRoadContainer(const char *container) {
    zt::capi::OwnedProvider provider;
    if (!CryptAcquireContextA(provider.out(), container, nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET))
        return GetLastError();
    zt::capi::OwnedKey key;
    if (!CryptGenKey(provider.get(), AT_SIGNATURE, 0, key.out())) return GetLastError();
    const Bytes spki = PublicKeyOf(provider.get());
    if (spki.empty()) return GetLastError();
    WriteFile(TreeFile("road.spki"), spki);
    return 0;
}

// Opens the container on a worker and signs the message; the signature is left in the tree.
DWORD SignOnTheRoad() {
    zt::capi::OwnedProvider provider;
    if (!CryptAcquireContextA(provider.out(), kRoadContainer, nullptr, PROV_GOST_2012_256, 0)) return GetLastError();
    zt::capi::OwnedHash hash;
    DWORD length = 0;
    if (!CryptCreateHash(provider.get(), CALG_GR3411_2012_256, 0, 0, hash.out()) ||
        !CryptHashData(hash.get(), reinterpret_cast<const BYTE *>(kRoadMessage), sizeof kRoadMessage - 1, 0) ||
        !CryptSignHashA(hash.get(), AT_SIGNATURE, nullptr, 0, nullptr, &length))
        return GetLastError();
    Bytes signature(length);
    if (!CryptSignHashA(hash.get(), AT_SIGNATURE, nullptr, 0, signature.data(), &length)) return GetLastError();
    signature.resize(length);
    WriteFile(TreeFile("road.sig"), signature);
    return 0;
}

// The alert that asks for a new password: both entries in one alert.
QWidget *NewPasswordAlert() {
    return ql::ui_testing::visibleTopLevel("ModalAlert",
                                           [](QWidget *alert) { return alert->findChild<QLineEdit *>("out2"); });
}

// The phase a fresh process of the road runs: it makes the container, or opens it and signs.
constexpr char kRoadPhase[] = "ZT_SCREENS_ROAD_PHASE";

void MakeBehindTheAlert() {
    ASSERT_EQ(support_registry_put_long(kHeaderVersion, 4), 0u);
    // A new password must be printable ASCII: the Cyrillic one is refused by the carrier layer's filter.
    const struct {
        const char *container;
        QString password;
        DWORD answer;
    } cases[] = {{"\\\\.\\HDIMAGE\\qt-refused", QStringLiteral("пароль-7"), SCARD_E_INVALID_CHV},
                 {kRoadContainer, kRoadPassword, 0}};
    for (const auto &c : cases) {
        Script script;
        script.then(NewPasswordAlert, [&](QWidget *alert) {
            type(alert, "out1", c.password);
            type(alert, "out2", c.password);
            EXPECT_EQ(RepeatedPhrase(alert), "") << MessageOf(alert).toStdString();
            saveGrab(alert, c.answer == 0 ? "new-password" : "new-password-refused");
            press(alert, 1);
        });
        EXPECT_EQ(OnWorker([&] { return MakeRoadContainer(c.container); }, script), c.answer) << c.container;
    }
}

void SignBehindTheAlert() {
    Script script;
    QString title, header;
    script.then([] { return ql::ui_testing::visibleTopLevel("ModalAlert"); },
                [&](QWidget *alert) {
                    title = TitleOf(alert);
                    header = MessageOf(alert);
                    EXPECT_EQ(alert->findChild<QLineEdit *>("out2"), nullptr) << "only the password is asked";
                    EXPECT_TRUE(header.endsWith("enter the password of the key container")) << header.toStdString();
                    type(alert, "out1", "неверный");
                    saveGrab(alert, "open");
                    press(alert, 1);
                });
    script.then(AlertWhose(MessageOf, "Wrong"), [&](QWidget *alert) {
        EXPECT_EQ(TitleOf(alert), title);
        // The container counts ten tries.
        EXPECT_EQ(MessageOf(alert).toStdString(), (header + "\nWrong password, 9 tries left").toStdString());
        EXPECT_EQ(RepeatedPhrase(alert), "") << header.toStdString();
        type(alert, "out1", kRoadPassword);
        saveGrab(alert, "open-again");
        press(alert, 1);
    });
    EXPECT_EQ(OnWorker(SignOnTheRoad, script), 0u);
    EXPECT_FALSE(header.contains("Wrong")) << "no warning before the first try";
}

}  // namespace

TEST(CarrierAlerts, APasswordSetInTheNewPasswordAlertOpensTheContainerInAFreshProcess) {
    if (!PeerAvailable()) GTEST_SKIP() << "OpenSSL's GOST engine is not available";
    const auto phase = [] { return std::string(std::getenv(kRoadPhase)); };
    const std::function<void()> phases = [&] {
        FullTracing tracing;
        phase() == "make" ? MakeBehindTheAlert() : SignBehindTheAlert();
        const std::string traced = tracing.Written();
        for (const QString &typed : {kRoadPassword, QStringLiteral("неверный"), QStringLiteral("пароль-7")})
            EXPECT_EQ(traced.find(typed.toStdString()), std::string::npos) << typed.toStdString();
    };
    if (std::getenv(kRoadPhase) != nullptr) return ql::ui_testing::RunInFreshProcess({}, phases);
    QTemporaryDir tree;
    for (const char *step : {"make", "sign"}) {
        ql::ui_testing::FreshProcess how = OwnConfiguration(tree);
        how.environment.emplace_back(kRoadPhase, step);
        ql::ui_testing::RunInFreshProcess(how, phases);
    }
    const std::string base = tree.path().toStdString();
    EXPECT_TRUE(PeerVerifies(ReadFile(base + "/road.spki"), ReadFile(base + "/road.sig"), kRoadMessage));
}

namespace {

// The test reader's carrier PIN (kind 0x20) and, on a card that has one, its unblocking PIN (kind 0x10), behind the
// alerts. A row runs in two fresh processes over one tree: "make" puts a container on the card while no login is
// demanded; "use" blocks or keeps the PIN as the row says and lets the user answer the alerts.
constexpr char kPinReader[] = "qtpin";
constexpr char kPinContainer[] = "\\\\.\\TESTRDR_qtpin\\pin-road";
constexpr char kPinPhase[] = "ZT_SCREENS_PIN_PHASE";  // "<row> <make|use>"
constexpr DWORD kPinKind = 0x20, kUnblockKind = 0x10;

test_reader::State &PinReader(bool unblocking) {
    EXPECT_EQ(test_reader::registry::RegisterReaders({kPinReader}), 0u);
    test_reader::State &reader = *test_reader::registry::StateOf(kPinReader);
    reader.folder = TreeFile("qtpin-carrier");
    std::filesystem::create_directories(reader.folder);
    // A card that keeps its keys and names its folders by the containers.
    reader.universalFlags =
        UNIVERSAL_HAS_FOLDERS | UNIVERSAL_FOLDER_IS_NAME | UNIVERSAL_NEW_NEEDS_PASSWORD | UNIVERSAL_FKC;
    reader.fkcFlags = 0x02;
    reader.card.store = reader.folder + "/card.keys";
    // The kinds the carrier reports; with unblocking, the unblocking kind restores a blocked PIN by a change.
    reader.passwordFlags = 0x2 | 0x20 | (unblocking ? 0x1 | 0x200 : 0);
    reader.passwordTypes = {{kPinKind, 0x22}};
    reader.passwordInfo[kPinKind] = {4, 8, 0};
    reader.logins[kPinKind] = {"qwrt", 3, 3, false, ""};
    if (unblocking) {
        reader.passwordTypes[kUnblockKind] = 0x12;
        reader.passwordInfo[kUnblockKind] = {4, 8, 0};
        reader.logins[kUnblockKind] = {"zxvnmqwr", 10, 10, false, ""};
        reader.unblockingKind = kUnblockKind;
    }
    return reader;
}

// The alert that asks one entry (not the two-field one).
QWidget *OneEntryAlert() {
    return ql::ui_testing::visibleTopLevel("ModalAlert", [](QWidget *alert) {
        return alert->findChild<QLineEdit *>("out1") != nullptr && alert->findChild<QLineEdit *>("out2") == nullptr;
    });
}

// A step of the user: the alert found shows the text (in its title or its message), and the entries are typed.
void Enter(Script &script, Script::Find alert, const QString &shows, const QString &first, const QString &second = {}) {
    script.then(std::move(alert), [=](QWidget *shown) {
        EXPECT_TRUE((TitleOf(shown) + MessageOf(shown)).contains(shows))
            << TitleOf(shown).toStdString() << " / " << MessageOf(shown).toStdString();
        EXPECT_EQ(RepeatedPhrase(shown), "") << MessageOf(shown).toStdString();
        type(shown, "out1", first);
        if (!second.isNull()) type(shown, "out2", second);
        saveGrab(shown, QStringLiteral("carrier-pin-%1").arg(first));
        press(shown, 1);
    });
}

DWORD AcquirePinContainer(HCRYPTPROV *provider) {
    return CryptAcquireContextA(provider, kPinContainer, nullptr, PROV_GOST_2012_256, 0) ? 0 : GetLastError();
}

struct PinRow {
    const char *name;
    bool unblocking;
    uint32_t tries;  // the PIN's tries left when the row starts
    bool opensWithLogin;  // the card demands the PIN at the container's open, else the user changes it
    std::function<void(Script &)> user;
    DWORD answer;
    const char *pinAfter;
    std::vector<std::string> presented;  // the texts the card received, in order
};

const PinRow kPinRows[] = {
    // The last try is lost: the unblocking alert (mode 3) asks the unblocking PIN until the card takes it, then
    // the new PIN twice in one alert; two different entries bring it back with the mismatch text under the header.
    {"unblock",
     true,
     0,
     true,
     [](Script &script) {
         Enter(script, OneEntryAlert, "the administrator PIN can unblock the carrier", "xxxxxxxx");
         Enter(script, AlertWhose(MessageOf, "Wrong"), "Wrong administrator PIN, 9 tries left", "zxvnmqwr");
         Enter(script, NewPasswordAlert, "the administrator PIN can unblock the carrier", "hjkl", "hjkz");
         Enter(script, AlertWhose(TitleOf, "differ"),
               "can unblock the carrier\nThe two entries of the new password differ", "ghjk", "ghjk");
     },
     0,
     "ghjk",
     {"xxxxxxxx", "zxvnmqwr", "zxvnmqwr", "ghjk"}},
    // The change (mode 2) that the card refuses without a fresh login (0x8010006F) asks the current PIN alone,
    // then the new one again.
    {"change",
     true,
     3,
     false,
     [](Script &script) {
         Enter(script, NewPasswordAlert, "set a new PIN of the key carrier", "mnop", "mnop");
         Enter(script, OneEntryAlert, "enter the present PIN, then the new one", "qwrt");
         Enter(script, NewPasswordAlert, "enter the present PIN, then the new one", "mnop", "mnop");
     },
     0,
     "mnop",
     {"qwrt", "qwrt", "mnop"}},
    // Without an unblocking PIN the last wrong try blocks the card.
    {"blocked",
     false,
     1,
     true,
     [](Script &script) { Enter(script, OneEntryAlert, "enter the PIN of the key carrier", "wxyz"); },
     SCARD_W_CHV_BLOCKED,
     "qwrt",
     {"wxyz"}},
};

void PinRowPhase(const PinRow &row, const std::string &phase) {
    std::optional<FullTracing> tracing;
    if (phase != "make") tracing.emplace();
    test_reader::State &reader = PinReader(row.unblocking);
    if (phase == "make") {
        reader.neverDemandsLogin = true;
        zt::capi::OwnedProvider made;
        ASSERT_TRUE(CryptAcquireContextA(made.out(), kPinContainer, nullptr, PROV_GOST_2012_256,
                                         CRYPT_NEWKEYSET | CRYPT_SILENT))
            << std::hex << GetLastError();
        zt::capi::OwnedKey key;
        ASSERT_TRUE(CryptGenKey(made.get(), AT_SIGNATURE, 0, key.out())) << std::hex << GetLastError();
        return;
    }
    reader.logins[kPinKind].tries = row.tries;
    if (row.opensWithLogin) {
        reader.demandLogin = kPinKind;
    } else {
        // The carrier counts as logged in, so the change is asked alone; the card wants the PIN again all the same.
        reader.logins[kPinKind].loggedIn = true;
        reader.answers[SUPSYS_FUN_CHANGE_PIN] = {static_cast<uint32_t>(SCARD_W_CARD_NOT_AUTHENTICATED),
                                                 test_reader::kRun};
    }
    reader.presented.clear();
    Script script;
    row.user(script);
    const DWORD answer = OnWorker(
        [&] {
            zt::capi::OwnedProvider provider;
            DWORD rc = AcquirePinContainer(provider.out());
            if (rc != 0) return rc;
            if (row.opensWithLogin) {
                // The card's key signs only under its login.
                zt::capi::OwnedHash hash;
                DWORD length = 0;
                return CryptCreateHash(provider.get(), CALG_GR3411_2012_256, 0, 0, hash.out()) &&
                               CryptHashData(hash.get(), reinterpret_cast<const BYTE *>(kRoadMessage),
                                             sizeof kRoadMessage - 1, 0) &&
                               CryptSignHashA(hash.get(), AT_SIGNATURE, nullptr, 0, nullptr, &length) &&
                               [&] {
                                   Bytes signature(length);
                                   return CryptSignHashA(hash.get(), AT_SIGNATURE, nullptr, 0, signature.data(),
                                                         &length) != FALSE;
                               }()
                           ? DWORD{0}
                           : GetLastError();
            }
            const struct {
                BYTE kind;
                const char *pin;
            } query{4, nullptr};  // the kind that asks the user through the password window
            return CryptSetProvParam(provider.get(), PP_CHANGE_PIN, reinterpret_cast<const BYTE *>(&query), 0)
                       ? DWORD{0}
                       : GetLastError();
        },
        script);
    const std::string traced = tracing->Written();
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(reader.logins[kPinKind].password, row.pinAfter);
    EXPECT_EQ(reader.presented, row.presented);
    // Every text typed reached the card; none of them reached a trace line.
    EXPECT_NE(traced.find("kvcsp"), std::string::npos) << "the provider traced";
    for (const std::string &pin : row.presented) EXPECT_EQ(traced.find(pin), std::string::npos) << pin;
}

}  // namespace

TEST(CarrierAlerts, TheCarrierPinIsUnblockedChangedOrBlockedThroughTheAlerts) {
    if (const char *phase = std::getenv(kPinPhase)) {
        const std::string text = phase;
        const std::string name = text.substr(0, text.find(' '));
        for (const PinRow &row : kPinRows)
            if (name == row.name)
                return ql::ui_testing::RunInFreshProcess({},
                                                         [&] { PinRowPhase(row, text.substr(text.find(' ') + 1)); });
    }
    for (const PinRow &row : kPinRows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir tree;
        for (const char *step : {"make", "use"}) {
            ql::ui_testing::FreshProcess how = OwnConfiguration(tree);
            how.environment.emplace_back(kPinPhase, std::string(row.name) + " " + step);
            ql::ui_testing::RunInFreshProcess(how, [] {});
        }
    }
}

TEST(CarrierAlerts, TheRootQuestionOfTheUsersStoreIsAnsweredInTheAlert) {
    const Bytes der = ReadFile(ZT_TEST_VECTORS "/x509/class-gost256-ca-cert.der");
    ASSERT_FALSE(der.empty());
    unsigned char sha1[SHA_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), sha1);
    QString thumbprint;
    for (const unsigned char byte : sha1) thumbprint += QStringLiteral("%1").arg(byte, 2, 16, QChar('0')).toUpper();
    QTemporaryDir tree;
    ql::ui_testing::RunInFreshProcess(OwnConfiguration(tree), [&] {
        const zt::capi::OwnedStore root(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root"));
        ASSERT_TRUE(root);
        // Refused first, then taken.
        const struct {
            int button;
            DWORD answer;
        } cases[] = {{0, static_cast<DWORD>(E_ACCESSDENIED)}, {1, 0}};
        for (const auto &c : cases) {
            Script script;
            script.then(titled("Korvel CSP"), [&](QWidget *alert) {
                EXPECT_TRUE(MessageOf(alert).contains(thumbprint)) << MessageOf(alert).toStdString();
                saveGrab(alert, QStringLiteral("root-%1").arg(c.button));
                press(alert, c.button);
            });
            const DWORD answer = OnWorker(
                [&] {
                    return CertAddEncodedCertificateToStore(root.get(), X509_ASN_ENCODING, der.data(),
                                                            static_cast<DWORD>(der.size()),
                                                            CERT_STORE_ADD_REPLACE_EXISTING, nullptr)
                               ? DWORD{0}
                               : GetLastError();
                },
                script);
            EXPECT_EQ(answer, c.answer) << c.button;
        }
        const zt::capi::OwnedCertificate taken(CertEnumCertificatesInStore(root.get(), nullptr));
        EXPECT_TRUE(taken) << "the root is in the store once the user accepts";
    });
}

namespace {

// A reader's event as the test raises it, and the open container its routine was given. The routine answers once
// the event came or the box has gone (the mutex is free), as the carrier layer's does.
std::atomic<bool> readerEvent{false};
void *eventContainer = nullptr;
DWORD AwaitReaderEvent(void *openContainer, void *mutex) {
    eventContainer = openContainer;
    auto *open = static_cast<pthread_mutex_t *>(mutex);
    for (;;) {
        if (readerEvent.load()) return 0;
        if (pthread_mutex_trylock(open) == 0) {
            pthread_mutex_unlock(open);
            return 0;
        }
        std::this_thread::yield();
    }
}

}  // namespace

TEST(EngineEntries, AReadersBoxClosesWhenItsEventComes) {
    const struct {
        bool raisedBefore;  // the event came before the box showed
        int button;  // pressed, or -1: the event is raised once the box shows
        uint16_t style;
        DWORD answer;
    } cases[] = {
        {false, -1, 0x87, KV_MESSAGE_SHOWN_ANSWERED},
        {true, -1, 0x07, 0},
        {false, 0, 0x87, SCARD_W_CANCELLED_BY_USER},
        {false, 1, 0x87, KV_MESSAGE_SHOWN_ANSWERED},
    };
    int container = 0;
    for (const auto &c : cases) {
        readerEvent = c.raisedBefore;
        eventContainer = nullptr;
        Script script;
        if (!c.raisedBefore)
            script.then(titled("Korvel CSP"), [&](QWidget *alert) {
                EXPECT_EQ(MessageOf(alert), "Нажмите кнопку на токене");
                saveGrab(alert, QStringLiteral("reader-box-%1").arg(c.button));
                if (c.button < 0)
                    readerEvent = true;
                else
                    press(alert, c.button);
            });
        KV_MESSAGE_RECORD message = Message("Нажмите кнопку на токене", c.style);
        message.event = AwaitReaderEvent;
        EXPECT_EQ(OnWorker([&] { return KvDisplayMessageAuto(&container, &message); }, script), c.answer)
            << c.raisedBefore << " " << c.button;
        EXPECT_EQ(eventContainer, &container);
        EXPECT_EQ(visibleAlert("ModalAlert"), nullptr) << "the box is gone";
    }
}
