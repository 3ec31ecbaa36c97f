/* bench_bridge - the cost of one call between modules.
 *
 *   direct      the node routine called through a plain function pointer
 *   bridge      vibridge(module, entry, ...) for a node entry and for a
 *               word service (SQWGET of the processor)
 *   bound       the same entries through slots resolved once (viresolve)
 *
 * Each figure is the median of seven runs of N calls, in ns per call.
 *
 * Usage: bench_bridge [calls]   (default 20000000)
 */
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "executor.h"
#include "vihost.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t BENCH_MODULE = 0x7F0B1;

/* A node routine that does almost nothing, so the figure is the call. */
int32_t bench_node(int32_t operation, void* node, int32_t status) {
    // Using all three arguments makes the result checkable: operation 3, a non-null node and
    // status 0 give 4.
    return status + operation + (node != nullptr);
}

uint32_t bench_vector[2];
uint32_t bench_table[2];

// Fills the vector and the table before registering them, with the routine at index 1 of the
// vector, the entry number the loops below call. Addresses are stored as 32-bit words, so they
// must fit in 32 bits to survive the cast.
void export_bench_module() {
    bench_vector[0] = 2;
    bench_vector[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&bench_node));
    bench_table[0] = 0;
    bench_table[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bench_vector));
    const uint8_t kinds[1] = {VI_KIND_NODE};
    (void)viexkind(BENCH_MODULE, kinds, 1);
    (void)viexprt(BENCH_MODULE, bench_table);
}

// Times seven runs of the whole loop in body and divides each by the call count, so loop overhead
// is part of every figure. For example, 0.04 s over 20000000 calls is 2 ns.
template <typename F>
double median_ns(int64_t calls, F&& body) {
    std::vector<double> figures;
    for (int run = 0; run < 7; ++run) {
        const auto start = Clock::now();
        const uint32_t sink = body(calls);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (sink == 0xFFFFFFFFu) printf("(unlikely)\n"); /* keeps the loop */
        figures.push_back(seconds * 1e9 / static_cast<double>(calls));
    }
    std::sort(figures.begin(), figures.end());
    // With seven sorted figures the index is 3, the fourth, so up to three runs disturbed by other
    // load do not move the result.
    return figures[figures.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // The count divides every figure, so it must be positive; atoll gives 0 for text that has no
    // leading number.
    const int64_t calls = argc > 1 ? atoll(argv[1]) : 20000000;
    sql_processor_start();
    export_bench_module();
    SqlStatement* statement = sql_statement_create(0);
    // Twelve elements, so index 11, which the word service loops pass, is the last one.
    SqxSumPlanList* list = sql_list_create(statement, 12);
    static int element;
    sql_list_set(list, 11, &element);

    // The volatile pointer is reloaded for each call, which keeps the compiler from inlining
    // bench_node and timing no call at all.
    int32_t (*volatile direct)(int32_t, void*, int32_t) = &bench_node;
    const double direct_ns = median_ns(calls, [&](int64_t n) {
        uint32_t total = 0;
        // The sum is unsigned so that a large count wraps harmlessly; at 4 per call the default
        // count gives 80000000.
        for (int64_t i = 0; i < n; ++i) total += static_cast<uint32_t>(direct(3, &element, 0));
        return total;
    });
    const double node_ns = median_ns(calls, [&](int64_t n) {
        uint32_t total = 0;
        for (int64_t i = 0; i < n; ++i) {
            // Built inside the loop, so packing the arguments into words counts towards this
            // figure, unlike the word service loop, which packs them once.
            const uint32_t args[3] = {3, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&element)), 0};
            uint32_t result = 0;
            (void)vibridge(BENCH_MODULE, 1, args, 3, &result);
            total += result;
        }
        return total;
    });
    const double word_ns = median_ns(calls, [&](int64_t n) {
        uint32_t total = 0;
        const uint32_t args[2] = {sql_pointer_word(list), 11};
        for (int64_t i = 0; i < n; ++i) {
            uint32_t result = 0;
            (void)vibridge(VI_MODULE_SQLPROC, 21, args, 2, &result);
            total += result;
        }
        return total;
    });
    printf("calls per figure          %lld\n", static_cast<long long>(calls));
    printf("direct node call          %6.2f ns\n", direct_ns);
    printf("bridge, node entry        %6.2f ns\n", node_ns);
    printf("bridge, word service      %6.2f ns\n", word_ns);
    {
        // Both slots are looked up before the timed loops, so the bound figures leave out the cost
        // of resolving.
        const VIENTRYSLOT* node_slot = viresolve(BENCH_MODULE, 1);
        const VIENTRYSLOT* word_slot = viresolve(VI_MODULE_SQLPROC, 21);
        const double bound_node_ns = median_ns(calls, [&](int64_t n) {
            uint32_t total = 0;
            for (int64_t i = 0; i < n; ++i) {
                int32_t result = 0;
                (void)vicallnode(node_slot, 3, &element, 0, &result);
                total += static_cast<uint32_t>(result);
            }
            return total;
        });
        const double bound_word_ns = median_ns(calls, [&](int64_t n) {
            uint32_t total = 0;
            const uint32_t args[2] = {sql_pointer_word(list), 11};
            for (int64_t i = 0; i < n; ++i) {
                uint32_t result = 0;
                (void)vicallword(word_slot, args, 2, &result);
                total += result;
            }
            return total;
        });
        printf("bound slot, node entry    %6.2f ns\n", bound_node_ns);
        printf("bound slot, word service  %6.2f ns\n", bound_word_ns);
    }
    // Destroyed only after the last loop, because the list was created from this statement and
    // both word loops pass it.
    sql_statement_destroy(statement);
    return 0;
}
