// The biometry suggestion: its words and picture for each biometry type, its presentation's start and end,
// and the answers its two buttons send.
#include "flows/BiometrySuggestion.h"

#include "ui/Widgets.h"

#include <quillon/ui/Appearance.h>
#include <scripted_user.h>

#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

namespace quillon::suggestion_test {
namespace {

using flows::BiometrySuggestionViewController;
using ql::ui_testing::saveGrab;
using ql::ui_testing::ScriptedUser;
using Kind = BiometrySuggestionViewController::Action::Kind;

struct Stage {
    ui::WindowHost host;
    ui::Screen *root = new ui::Screen();
    Stage() {
        host.resize(390, 844);
        host.setRootScreen(root);
        host.show();
    }
};

TEST(BiometrySuggestion, TitleAndPictureFollowTheBiometryType) {
    const auto &images = Quillon::appearance().images();
    struct Row {
        BiometryType type;
        const char *title;
        const std::optional<QImage> &image;
    };
    const Row rows[] = {
        {BiometryType::faceID, "Использовать Face ID для подписи?", images.faceIDSuggestionImage()},
        {BiometryType::touchID, "Использовать Touch ID для подписи?", images.touchIDSuggestionImage()},
        {BiometryType::none, "Использовать None для подписи?", images.touchIDSuggestionImage()},
    };
    ASSERT_NE(*images.faceIDSuggestionImage(), *images.touchIDSuggestionImage());
    for (const Row &row : rows) {
        Stage stage;
        auto *suggestion = new BiometrySuggestionViewController(row.type, {});
        stage.root->present(suggestion, false);
        // A custom presentation runs its animator even when not animated.
        ASSERT_TRUE(ScriptedUser::waitFor([&] { return suggestion->modalAlpha() == 1; }));
        EXPECT_EQ(suggestion->modalTitleLabel()->text(), QString::fromUtf8(row.title));
        EXPECT_EQ(suggestion->modalImage(), row.image->convertToFormat(suggestion->modalImage().format()));
        EXPECT_EQ(suggestion->modalImageView()->width(), qRound(0.44 * 390));
        saveGrab(&stage.host, QString::fromLatin1(rawValue(row.type).data()).remove(' '));
    }
}

TEST(BiometrySuggestion, PresentationFadesInFromTwentyFivePointsBelowAndDismissalGoesBack) {
    Stage stage;
    auto *suggestion = new BiometrySuggestionViewController(BiometryType::faceID, {});
    EXPECT_EQ(flows::BiometrySuggestionAnimationController::kDurationMilliseconds, 300);
    bool presented = false;
    stage.root->present(suggestion, true, [&] { presented = true; });
    EXPECT_EQ(suggestion->modalAlpha(), 0);
    EXPECT_EQ(suggestion->dimmingAlpha(), 0);
    EXPECT_EQ(suggestion->modalOffset(), 25);
    const int placedTop = suggestion->modalView()->y() - 25;
    // On its way: partly faded in and still low.
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return suggestion->modalAlpha() > 0 && suggestion->modalAlpha() < 1; }));
    EXPECT_GT(suggestion->modalOffset(), 0);
    EXPECT_FALSE(presented);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return presented; }));
    EXPECT_EQ(suggestion->modalAlpha(), 1);
    EXPECT_EQ(suggestion->dimmingAlpha(), 1);
    EXPECT_EQ(suggestion->modalOffset(), 0);
    EXPECT_EQ(suggestion->modalView()->y(), placedTop);

    QPointer<BiometrySuggestionViewController> held(suggestion);
    bool dismissed = false;
    suggestion->dismiss(true, [&] {
        dismissed = true;
        ASSERT_TRUE(held);
        EXPECT_EQ(held->modalAlpha(), 0);
        EXPECT_EQ(held->modalOffset(), 25);
    });
    EXPECT_FALSE(dismissed);
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return dismissed; }));
}

TEST(BiometrySuggestion, EachTapSendsItsAnswerWithTheScreen) {
    Stage stage;
    std::vector<std::pair<Kind, BiometrySuggestionViewController *>> answers;
    auto *suggestion = new BiometrySuggestionViewController(
        BiometryType::touchID,
        [&](BiometrySuggestionViewController::Action action) { answers.emplace_back(action.kind, action.vc); });
    bool presented = false;
    stage.root->present(suggestion, false, [&] { presented = true; });
    ScriptedUser user(&stage.host);
    // The transition ends before the screen goes with the test: one cut short would never complete.
    ASSERT_TRUE(ScriptedUser::waitFor([&] { return presented; }));
    user.click(QStringLiteral("Да, это удобно"));
    user.click(QStringLiteral("Не сейчас"));
    user.click(QStringLiteral("Не сейчас"));
    using Answer = std::pair<Kind, BiometrySuggestionViewController *>;
    EXPECT_EQ(answers, (std::vector<Answer>{
                           {Kind::confirmed, suggestion}, {Kind::declined, suggestion}, {Kind::declined, suggestion}}));
    EXPECT_TRUE(suggestion->dimmingButton()->isVisible());
}

}  // namespace
}  // namespace quillon::suggestion_test
