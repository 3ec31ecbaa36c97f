/* vifault.h - fault injection for the fault loop and the tests.
 *
 * Every place that can fail for want of a resource (an allocation, a
 * utility-file or spill-file call, a block-store or distinct-set call, a
 * thread's creation) asks vifaulthit(site) first and, when it answers true,
 * takes its ordinary failure path as if the resource had run out.  The hits
 * of all sites are counted in one sequence; arming with n makes exactly the
 * n-th hit fail (1-based).  A loop that runs one statement for n = 1, 2, ...
 * until vifaultcount() stays below n has failed each point once.
 *
 * The injector is armed by vifaultarm or, at the first hit, from the
 * environment variable SQXSUM_FAULT_AT (a decimal n).  Disarmed, a hit
 * costs one relaxed atomic load.  Safe from any thread.
 */
#ifndef VIFAULT_H
#define VIFAULT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ViFaultSite {
    VI_FAULT_ALLOC = 0,    /* a memory allocation of our layers */
    VI_FAULT_FILE = 1,     /* a utility, spill or run file call */
    VI_FAULT_STORE = 2,    /* a row-block store call */
    VI_FAULT_DISTINCT = 3, /* a distinct-value set call */
    VI_FAULT_THREAD = 4,   /* a worker thread's creation */
    VI_FAULT_SITES = 5
};

/* Fails the n-th hit counted from now (n >= 1); n = 0 disarms and stops
 * counting. */
void vifaultarm(int64_t n);
/* Counts a hit at `site`; true when it is the armed one. */
int vifaulthit(int32_t site);
/* Hits counted since the injector was armed, and the site of the failed
 * hit (-1 while none failed). */
int64_t vifaultcount(void);
int32_t vifaultsite(void);

#ifdef __cplusplus
}
#endif

#endif
