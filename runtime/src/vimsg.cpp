/* vimsg - the host's message services and message catalogue.
 *
 * ypmout, ypmlog and yebugm format the catalogue's sentence for a message
 * (group, number), with %s standing for the insert, and hand it to the
 * calling thread's sink when the thread installed one, else to the
 * process's sink; the default sink writes it to standard error as
 * "<kind> <group>-<number>: <sentence>".  A statement running in a thread
 * of its own thus has its messages to itself.  Group 375 holds the summary
 * module's messages; group 1 the host's own.
 */
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "vihost.h"

namespace {

struct CatalogueEntry {
    int32_t group;
    int32_t number;
    const char* text;
};

const CatalogueEntry catalogue[] = {
    {VI_GROUP_HOST, 1, "A call between modules failed: %s."},
    {VI_GROUP_HOST, 2, "A utility file operation failed: %s."},
    {VI_GROUP_QIVSQXS, 338,
     "The sorted rows of a group could not be read again; the group's detail rows are incomplete."},
    {VI_GROUP_QIVSQXS, 500, "The statistic %s could not be formed and is set to missing."},
    {VI_GROUP_QIVSQXS, 501, "A set for the distinct values of a column could not be created."},
    {VI_GROUP_QIVSQXS, 502, "A value could not be added to the set of distinct values of a column."},
    {VI_GROUP_QIVSQXS, 503, "Internal error: a t probability lies outside the range 0 to 1."},
    {VI_GROUP_QIVSQXS, 504, "Internal error: a summary function has an unknown statistic code."},
    {VI_GROUP_QIVSQXS, 505, "Internal error: a set of distinct values could not be emptied."},
    {VI_GROUP_QIVSQXS, 506, "Internal error: a set of distinct values could not be released."},
    {VI_GROUP_QIVSQXS, 510,
     "Internal error: the grouped summary node received an operation it does not handle."},
    {VI_GROUP_QIVSQXS, 513, "Internal error: the summary node received an operation it does not handle."},
    {VI_GROUP_QIVSQXS, 535, "Internal error: a row is too long to fit into a block of the row store."},
    {VI_GROUP_QIVSQXS, 536,
     "Internal error: a group key of the grouped summary node lies outside its child's row."},
};

void default_sink(void*, int32_t kind, int32_t group, int32_t number, const char*, const char* text) {
    const char* label = kind == VI_MSG_BUG ? "ERROR" : kind == VI_MSG_OUT ? "ERROR" : "NOTE";
    fprintf(stderr, "%s %d-%d: %s\n", label, group, number, text);
}

struct Sink {
    VIMSGSINK sink;
    void* context;
};

std::mutex process_lock;
Sink process_sink = {&default_sink, nullptr};
thread_local Sink thread_sink = {nullptr, nullptr};

void deliver_to_process(int32_t kind, int32_t group, int32_t number, const char* insert, const char* text) {
    Sink sink;
    {
        std::lock_guard<std::mutex> guard(process_lock);
        sink = process_sink;
    }
    sink.sink(sink.context, kind, group, number, insert, text);
}

/* The sentence is formatted into a fixed buffer: issuing a message never
 * allocates, so it works when memory has run out (a long insert is cut). */
void issue(int32_t kind, int32_t group, int32_t number, const char* insert) {
    const char* pattern = vimsgtext(group, number);
    char text[1200];
    size_t length = 0;
    auto append = [&](const char* from, size_t count) {
        const size_t room = sizeof text - 1 - length;
        if (count > room) count = room;
        memcpy(text + length, from, count);
        length += count;
    };
    for (const char* p = pattern; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            if (insert) append(insert, strlen(insert));
            ++p;
        } else {
            append(p, 1);
        }
    }
    text[length] = '\0';
    if (thread_sink.sink != nullptr)
        thread_sink.sink(thread_sink.context, kind, group, number, insert, text);
    else
        deliver_to_process(kind, group, number, insert, text);
}

}  // namespace

extern "C" {

const char* vimsgtext(int32_t group, int32_t number) {
    for (const CatalogueEntry& entry : catalogue)
        if (entry.group == group && entry.number == number) return entry.text;
    return "Message without a catalogue entry (insert: %s).";
}

VIMSGSINK vimsgsink(VIMSGSINK sink, void* context, void** previous_context) {
    std::lock_guard<std::mutex> guard(process_lock);
    VIMSGSINK previous = process_sink.sink;
    if (previous_context) *previous_context = process_sink.context;
    process_sink = sink ? Sink{sink, context} : Sink{&default_sink, nullptr};
    return previous;
}

VIMSGSINK vimsgthreadsink(VIMSGSINK sink, void* context, void** previous_context) {
    VIMSGSINK previous = thread_sink.sink;
    if (previous_context) *previous_context = thread_sink.context;
    thread_sink = sink ? Sink{sink, context} : Sink{nullptr, nullptr};
    return previous;
}

void vimsgdeliver(int32_t kind, int32_t group, int32_t number, const char* insert, const char* text) {
    deliver_to_process(kind, group, number, insert, text);
}

void ypmout(int32_t group, int32_t number, const char* insert) { issue(VI_MSG_OUT, group, number, insert); }
void ypmlog(int32_t group, int32_t number, const char* insert) { issue(VI_MSG_LOG, group, number, insert); }
void yebugm(int32_t group, int32_t number) { issue(VI_MSG_BUG, group, number, nullptr); }
}
