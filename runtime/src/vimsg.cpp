/* vimsg - the host's message services and message catalogue.
 *
 * ypmout, ypmlog and yebugm format the catalogue's sentence for a message
 * (group, number), with %s standing for the insert, and hand it to the
 * installed sink; the default sink writes it to standard error as
 * "<kind> <group>-<number>: <sentence>".  Group 375 holds the summary
 * module's messages; group 1 the host's own.
 */
#include <stdio.h>
#include <string.h>

#include <string>

#include "vihost.h"

namespace {

struct CatalogueEntry {
    int32_t group;
    int32_t number;
    const char* text;
};

const CatalogueEntry catalogue[] = {
    {1, 1, "A call between modules failed: %s."},
    {1, 2, "A utility file operation failed: %s."},
    {375, 338, "The sorted rows of a group could not be read again; the group's detail rows are incomplete."},
    {375, 500, "The statistic %s could not be formed and is set to missing."},
    {375, 501, "A set for the distinct values of a column could not be created."},
    {375, 502, "A value could not be added to the set of distinct values of a column."},
    {375, 503, "Internal error: a t probability lies outside the range 0 to 1."},
    {375, 504, "Internal error: a summary function has an unknown statistic code."},
    {375, 505, "Internal error: a set of distinct values could not be emptied."},
    {375, 506, "Internal error: a set of distinct values could not be released."},
    {375, 510, "Internal error: the grouped summary node received an operation it does not handle."},
    {375, 513, "Internal error: the summary node received an operation it does not handle."},
    {375, 535, "Internal error: a row is too long to fit into a block of the row store."},
};

void default_sink(void*, int32_t kind, int32_t group, int32_t number, const char*, const char* text) {
    const char* label = kind == VI_MSG_BUG ? "ERROR" : kind == VI_MSG_OUT ? "ERROR" : "NOTE";
    fprintf(stderr, "%s %d-%d: %s\n", label, group, number, text);
}

VIMSGSINK current_sink = &default_sink;
void* current_context = nullptr;

void issue(int32_t kind, int32_t group, int32_t number, const char* insert) {
    const char* pattern = vimsgtext(group, number);
    std::string text;
    for (const char* p = pattern; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            text += insert ? insert : "";
            ++p;
        } else {
            text += *p;
        }
    }
    current_sink(current_context, kind, group, number, insert, text.c_str());
}

}  // namespace

extern "C" {

const char* vimsgtext(int32_t group, int32_t number) {
    for (const CatalogueEntry& entry : catalogue)
        if (entry.group == group && entry.number == number) return entry.text;
    return "Message without a catalogue entry (insert: %s).";
}

VIMSGSINK vimsgsink(VIMSGSINK sink, void* context, void** previous_context) {
    VIMSGSINK previous = current_sink;
    if (previous_context) *previous_context = current_context;
    current_sink = sink ? sink : &default_sink;
    current_context = sink ? context : nullptr;
    return previous;
}

void ypmout(int32_t group, int32_t number, const char* insert) { issue(VI_MSG_OUT, group, number, insert); }
void ypmlog(int32_t group, int32_t number, const char* insert) { issue(VI_MSG_LOG, group, number, insert); }
void yebugm(int32_t group, int32_t number) { issue(VI_MSG_BUG, group, number, nullptr); }
}
