// The notification feedback generator of the screens. A desktop has no haptics: the generator records what
// it was asked for, and does nothing else, so that tests can tell how often a screen gave feedback.
#pragma once

#include <vector>

namespace quillon::ui {

class NotificationFeedbackGenerator {
public:
    enum class FeedbackType { success, warning, error };
    struct Request {
        bool prepare;  // prepare(), or else notificationOccurred(type)
        FeedbackType type;  // meaningful for a notification only
        bool operator==(const Request &) const = default;
    };

    void prepare() { record_.push_back({true, FeedbackType::success}); }
    void notificationOccurred(FeedbackType type) { record_.push_back({false, type}); }

    const std::vector<Request> &record() const { return record_; }
    size_t notifications(FeedbackType type) const {
        size_t count = 0;
        for (const Request &request : record_) count += !request.prepare && request.type == type;
        return count;
    }

private:
    std::vector<Request> record_;
};

}  // namespace quillon::ui
