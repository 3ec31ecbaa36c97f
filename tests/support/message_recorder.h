/* message_recorder.h - what the engine's and the processor's test fixtures
 * share: a recorder of the messages issued while it lives, and the bit
 * helpers for doubles.  Header only; include it as "../support/..." from a
 * fixture, so that no test target needs another include directory.
 */
#ifndef MESSAGE_RECORDER_H
#define MESSAGE_RECORDER_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "vihost.h"

/* One recorded message: its kind (VI_MSG_), group, number, insert and the
 * catalogue sentence with the insert filled in. */
struct RecordedMessage {
    int32_t kind, group, number;
    std::string insert;
    std::string text;
};

/* Installs itself as the message sink while it lives and restores the sink
 * it replaced afterwards, so recorders nest. */
struct MessageRecorder {
    std::vector<RecordedMessage> messages;
    std::vector<std::string> texts; /* "group-number: sentence", one per message */

    MessageRecorder() { previous_ = vimsgsink(&sink, this, &previous_context_); }
    ~MessageRecorder() { vimsgsink(previous_, previous_context_, nullptr); }
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    /* Whether some message's text contains `part`. */
    bool contains(const std::string& part) const {
        for (const std::string& text : texts)
            if (text.find(part) != std::string::npos) return true;
        return false;
    }
    /* Every text, one per line. */
    std::string all() const {
        std::string joined;
        for (const std::string& text : texts) joined += text + "\n";
        return joined;
    }
    /* "kind:375-number" of each message of the summary module's group 375,
     * in order (e.g. "log:375-500"); the host's messages are left out. */
    std::vector<std::string> module_messages() const {
        std::vector<std::string> result;
        for (const RecordedMessage& message : messages) {
            if (message.group != 375) continue;
            char text[40];
            snprintf(text, sizeof text, "%s:375-%d", kind_name(message.kind),
                     static_cast<int>(message.number));
            result.push_back(text);
        }
        return result;
    }

private:
    static void sink(void* context, int32_t kind, int32_t group, int32_t number, const char* insert,
                     const char* text) {
        MessageRecorder* self = static_cast<MessageRecorder*>(context);
        self->messages.push_back({kind, group, number, insert ? insert : "", text ? text : ""});
        self->texts.push_back(std::to_string(group) + "-" + std::to_string(number) + ": " +
                              (text ? text : ""));
    }
    static const char* kind_name(int32_t kind) {
        switch (kind) {
        case VI_MSG_OUT:
            return "out";
        case VI_MSG_LOG:
            return "log";
        case VI_MSG_BUG:
            return "bug";
        default:
            return "host";
        }
    }
    VIMSGSINK previous_ = nullptr;
    void* previous_context_ = nullptr;
};

inline uint64_t bits_of(double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    return bits;
}
inline double double_of(uint64_t bits) {
    double value;
    memcpy(&value, &bits, 8);
    return value;
}
inline uint64_t load_bits(const void* address) {
    uint64_t bits;
    memcpy(&bits, address, 8);
    return bits;
}

#endif
