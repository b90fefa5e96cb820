// The screen tests' shared helpers.
#include "screen_testing.h"

#include "selection_view.h"

#include <zentaro-screens/pane.h>

#include <gost_engine.h>
#include <support/sandbox.h>
#include <zovivira/capi.h>

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOption>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QTreeWidget>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace zentaro::screens::testing {

using ql::ui_testing::Script;
using ql::ui_testing::ScriptedUser;

QWidget *visibleAlert(const QString &className, const QString &title) {
    return ql::ui_testing::visibleTopLevel(className, [&](QWidget *widget) {
        const auto *label = widget->findChild<QLabel *>("title");
        return title.isEmpty() || (label != nullptr && label->text() == title);
    });
}

Script::Find titled(const QString &title, const QString &className) {
    return [=] { return visibleAlert(className, title); };
}

void press(QWidget *alert, int index) { ScriptedUser(alert).click(QStringLiteral("button%1").arg(index)); }

void tapRow(QTreeWidget *table, int section, int row) {
    QTreeWidgetItem *item = table->topLevelItem(section)->child(row);
    table->scrollToItem(item);
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(item).center());
}

void tapRow(SelectionViewController &list, int row) {
    QTableWidget *table = list.table();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(table->item(row, 0)).center());
}

SystemLog::SystemLog() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    dup2(fileno(file_), STDERR_FILENO);
    openlog("zt_screens_tests", LOG_PERROR, LOG_USER);
}

SystemLog::~SystemLog() { Written(); }

std::string SystemLog::Written() {
    if (file_ == nullptr) return written_;
    closelog();
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::rewind(file_);
    char chunk[4096];
    for (size_t read; (read = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) written_.append(chunk, read);
    std::fclose(file_);
    file_ = nullptr;
    return written_;
}

void tapRow(PaneViewController &pane, int row) {
    QTableWidget *table = pane.tableView();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(table->item(row, 0)).center());
}

namespace {

QString TextCut(QWidget *root) {
    const auto where = [](const QWidget *widget) {
        return QStringLiteral("%1 \"%2\"").arg(widget->objectName(), widget->property("text").toString());
    };
    // Whether the part of the widget lies across inside what shows it, the view of a table it sits in (else its
    // window): a row scrolled out of sight up or down is not cut.
    const auto seenWhole = [](QWidget *widget, const QRect &part) {
        QWidget *shown = widget->window();
        for (QWidget *up = widget->parentWidget(); up != nullptr; up = up->parentWidget())
            if (auto *view = qobject_cast<QAbstractScrollArea *>(up)) {
                shown = view->viewport();
                break;
            }
        const int left = widget->mapTo(shown, part.topLeft()).x();
        return left >= 0 && left + part.width() <= shown->width() && part.left() >= 0 &&
               part.right() <= widget->rect().right();
    };
    for (QLabel *label : root->findChildren<QLabel *>()) {
        if (!label->isVisibleTo(root) || label->text().isEmpty()) continue;
        const QFontMetrics metrics = label->fontMetrics();
        const int room = label->contentsRect().width() - 2 * label->margin() - 2 * label->indent();
        const QStringList words = label->wordWrap()
                                      ? label->text().split(QRegularExpression("\\s+"), Qt::SkipEmptyParts)
                                      : label->text().split(u'\n');
        if (!seenWhole(label, label->contentsRect())) return where(label) + ": the label is cut at the edge";
        for (const QString &word : words)
            if (metrics.horizontalAdvance(word) > room)
                return where(label) + QStringLiteral(": %1 wide in %2").arg(metrics.horizontalAdvance(word)).arg(room);
        if (label->wordWrap() && label->heightForWidth(label->width()) > label->contentsRect().height())
            return where(label) + QStringLiteral(": needs %1 of height, has %2")
                                      .arg(label->heightForWidth(label->width()))
                                      .arg(label->contentsRect().height());
    }
    for (QLineEdit *field : root->findChildren<QLineEdit *>()) {
        if (!field->isVisibleTo(root)) continue;
        QStyleOptionFrame option;
        option.initFrom(field);
        option.rect = field->rect();
        option.lineWidth =
            field->hasFrame() ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field) : 0;
        // The field keeps two pixels beside its text on each side.
        const int room = field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field).width() -
                         field->textMargins().left() - field->textMargins().right() - 4;
        if (!seenWhole(field, field->rect())) return where(field) + ": the field is cut at the edge";
        const QString shown = field->text().isEmpty() ? field->placeholderText() : field->text();
        if (field->fontMetrics().horizontalAdvance(shown) > room)
            return where(field) +
                   QStringLiteral(": %1 wide in %2").arg(field->fontMetrics().horizontalAdvance(shown)).arg(room);
    }
    for (QCheckBox *box : root->findChildren<QCheckBox *>()) {
        if (!box->isVisibleTo(root)) continue;
        QStyleOptionButton option;
        option.initFrom(box);
        const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
        if (!seenWhole(box, indicator)) return where(box) + ": its box is cut at the edge";
        const int textRoom =
            box->width() - indicator.width() - box->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, box);
        if (box->fontMetrics().horizontalAdvance(box->text()) > textRoom) return where(box) + ": its text is cut";
    }
    return {};
}

}  // namespace

std::string TextWiderThanItsWidget(QWidget *root) { return TextCut(root).toStdString(); }

void ResizeAndSettle(QWidget *window, int width) {
    window->resize(width, window->height());
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->width() == width; }));
    // The screens that lay out again once their table has its width do it on the next turn of the loop.
    for (int turn = 0; turn < 3; ++turn) QTest::qWait(1);
}

std::string RepeatedPhrase(QWidget *alert) {
    for (const QString &text : {TitleOf(alert), MessageOf(alert)}) {
        const QStringList words = text.toLower().split(QRegularExpression("\\W+"), Qt::SkipEmptyParts);
        QSet<QString> seen;
        for (qsizetype i = 0; i + 3 <= words.size(); ++i) {
            const QString phrase = words.mid(i, 3).join(u' ');
            if (seen.contains(phrase)) return phrase.toStdString();
            seen.insert(phrase);
        }
    }
    return {};
}

QString MessageOf(QWidget *alert) { return alert->findChild<QLabel *>("message")->text(); }
QString TitleOf(QWidget *alert) { return alert->findChild<QLabel *>("title")->text(); }

DWORD OnWorker(const std::function<DWORD()> &call, const Script &script) {
    DWORD answer = 0;
    std::atomic<bool> answered{false};
    std::thread worker([&] {
        answer = call();
        answered = true;
    });
    EXPECT_TRUE(ScriptedUser::waitFor([&] { return answered.load(); }, 10000));
    worker.join();
    EXPECT_TRUE(script.done());
    return answer;
}

ql::ui_testing::FreshProcess OwnConfiguration(const QTemporaryDir &tree) {
    const std::string library = ZT_SCREENS_LIBRARY;
    return {true,
            {{SUPPORT_BASE_DIR_ENV, tree.path().toStdString()},
             {"LD_LIBRARY_PATH", library.substr(0, library.rfind('/'))}}};
}

void WriteFile(const std::string &path, const Bytes &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TreeFile(const char *name) { return std::string(std::getenv(SUPPORT_BASE_DIR_ENV)) + "/" + name; }

Bytes PublicKeyOf(HCRYPTPROV provider) {
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(provider, AT_SIGNATURE, X509_ASN_ENCODING, nullptr, &size)) return {};
    Bytes block(size);
    auto *info = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(block.data());
    DWORD length = 0;
    if (!CryptExportPublicKeyInfo(provider, AT_SIGNATURE, X509_ASN_ENCODING, info, &size) ||
        !CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, nullptr, &length))
        return {};
    Bytes der(length);
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, der.data(), &length)) return {};
    der.resize(length);
    return der;
}

bool PeerVerifies(const Bytes &spki, Bytes signature, const std::string &message) {
    const unsigned char *at = spki.data();
    EVP_PKEY *key = d2i_PUBKEY(nullptr, &at, static_cast<long>(spki.size()));
    if (key == nullptr) return false;
    // The engine writes the signature little-endian, the peer reads it the other way round.
    std::reverse(signature.begin(), signature.end());
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    const EVP_MD *digest = EVP_get_digestbyname("md_gost12_256");
    const bool ok = digest != nullptr &&
                    EVP_DigestVerifyInit(context, nullptr, digest, zt::gost::testing::GostEngine(), key) == 1 &&
                    EVP_DigestVerify(context, signature.data(), signature.size(),
                                     reinterpret_cast<const unsigned char *>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok;
}

bool PeerAvailable() {
    if (zt::gost::testing::GostEngineAvailable()) return true;
    EXPECT_FALSE(zt::gost::testing::PeersRequired()) << "OpenSSL's GOST engine does not load";
    return false;
}

}  // namespace zentaro::screens::testing
