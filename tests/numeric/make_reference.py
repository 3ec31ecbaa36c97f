#!/usr/bin/python3
"""Generates reference_values.inc, the high-precision reference table of the
numeric library's accuracy test.

How the table was made
----------------------
Run once, by hand, with Debian's python3-mpmath (1.2.1):

    /usr/bin/python3 tests/numeric/make_reference.py > tests/numeric/reference_values.inc

The build and CI never run this script; they compile the committed table.

Every argument is a double (an exact binary fraction) written as a hexadecimal
literal, and every reference value is the true function of those exact
arguments, evaluated with mpmath at 60 significant digits and checked against
a second evaluation at 90 digits (the script stops if the two disagree beyond
1e-30 relative; the Stirling remainder at 2^40 loses 26 digits to cancellation).  The incomplete beta ratio of the tail
below its mean comes from its continued fraction in the even/odd form
1/(1 + d1/(1 + d2/(1 + ...))) (modified Lentz, run to 10^-65), the other tail
as 1 minus it; each value is confirmed by a second method: the hypergeometric
series of positive terms where it converges fast, or mpmath's betainc, both
to 1e-25, or else tanh-sinh quadrature of the density to 1e-8.  The value is
stored as a pair of doubles, high + low, so that the test measures errors to a
small fraction of an ulp.

Each row also carries two numbers that the test's tolerance is built from:

  scale  the magnitude on which the routine's own rounding and approximation
         errors act, as an absolute quantity: |value| for most routines; for the
         incomplete beta the tail that is actually computed (I or 1 - I,
         following the tail-exchange rule), divided by the tail's probability
         for the logarithmic outputs.  The test allows (base of the region) x
         2^-53 x scale.
  extra  an absolute error budget that the method's formulation incurs before
         its core approximation sees the arguments, derived here from the exact
         arguments (u = 2^-53, the unit roundoff):
           - arguments the method rounds: y = |x| / sqrt 2 (normal
             distribution), y * y inside the exponential (error functions),
             x = df / (df + t2) (t probability), x + 1 and A + B (log-gamma,
             log-beta), 1 - x when the tails are exchanged: the exact change of
             the true function between the exact and the rounded argument;
           - sums that cancel: u times the sum of the magnitudes of the terms
             (times 2 for a term that is a rounded product), e.g. the three
             log-gammas of ln B, the log density of the beta routines, whose
             error the exponential turns into a relative error of the result;
           - truncation of Stirling's series: the first omitted terms;
           - the cube-root normal approximation of the incomplete beta: the
             exact difference between the approximation (evaluated here in high
             precision) and the true ratio, plus the rounding of its deviate z.

The t probability (ZPGT2) and the t quantile (ZQT) take their references
from mpmath's betainc of the beta tail below its mean; the t quantile is the
root in ln t of ln W(t) = ln w (W the upper tail, or the central probability
for p > 1/2), found by bracketing and Anderson's method at both precisions.
ZPGT2 also has a grid, df from 1 to 2^31 - 1 by decades and t2 = 10^(k/2)
from 1e-12 to 1e4, wherever P > 1e-300.

Regions follow the branches of each routine (tiny, central, middle, tail,
reduction, Stirling, tail exchange, raising, normal approximation, ...).
"""

import math
import sys

import mpmath as mp

mp.mp.dps = 60  # working precision of everything outside checked()
U = mp.mpf(2) ** -53
ONE_OVER_SQRT2_DOUBLE = 0.7071067811865476
rows = []


def hexf(value):
    return float(value).hex()


def emit(routine, region, args, value, scale=None, extra=0):
    """Appends one row; value, scale and extra are mpf (or convertible)."""
    value = mp.mpf(value)
    high = float(value)
    low = float(value - mp.mpf(high))
    if scale is None:
        scale = abs(value)
    args = list(args) + [0.0] * (3 - len(args))
    rows.append((routine, region, [float(a) for a in args], high, low, float(scale), float(extra)))


def checked(function, *args):
    """Evaluates function at 60 and at 90 digits; they must agree to 1e-30."""
    with mp.workdps(60):
        first = function(*args)
    with mp.workdps(90):
        second = function(*args)
    if first != second and abs(first - second) > abs(second) * mp.mpf(10) ** -30:
        raise SystemExit(f"reference does not settle: {function.__name__}{args}: {first} {second}")
    return +second


# ---------------------------------------------------------------- helpers

def lgamma_budget(x):
    """Error budget of ln Gamma(x) as the routine forms it (absolute)."""
    x = float(x)
    xm = mp.mpf(x)
    if x >= 15:
        return U * (2 * abs((xm - 0.5) * mp.log(xm)) + xm + 1)
    if 0.5 < x < 1:
        # ln Gamma(2 + y) - ln(1 + y), y = x - 1 exact: each term rounds once.
        return U * (abs(mp.loggamma(xm + 1)) + abs(mp.log(xm)))
    # Gamma(x) = p Gamma(z): each division or multiplication into p rounds.
    steps = 0
    z = x
    ln_factor = mp.mpf(0)
    z_rounding = mp.mpf(0)
    if z < 1:
        steps = 1
        ln_factor = -mp.log(xm)
        z_rounded = z + 1.0
        z_rounding = abs(mp.mpf(z_rounded) - (xm + 1))
        z = z_rounded
    while z > 2:
        z -= 1.0
        steps += 1
        ln_factor += mp.log(mp.mpf(z))
    zm = mp.mpf(z)
    budget = U * (steps + abs(ln_factor) + 2 * abs(mp.loggamma(zm)))
    return budget + abs(mp.digamma(zm)) * z_rounding


def lbeta_budget(a, b):
    """Error budget of ln B(a, b) as ZLBETA forms it (absolute)."""
    a, b = float(a), float(b)
    big, small = (b, a) if b > a else (a, b)
    total = big + small
    bm, sm, tm = mp.mpf(big), mp.mpf(small), mp.mpf(total)
    sum_rounding = abs(tm - (bm + sm))
    if big < 15:
        budget = lgamma_budget(big) + lgamma_budget(small) + lgamma_budget(total)
        budget += U * (abs(mp.loggamma(bm)) + abs(mp.loggamma(sm)) + abs(mp.loggamma(tm)))
        return budget + abs(mp.digamma(tm)) * sum_rounding
    ln_ratio = mp.log(bm / tm)
    budget = U * (4 * abs((tm - 0.5) * ln_ratio) + 2 * abs(sm * mp.log(bm)) + sm
                  + abs(mp.loggamma(sm)) + 1)
    budget += lgamma_budget(small)
    return budget + abs(mp.log(tm)) * sum_rounding


def log_density_terms(x, a, b):
    xm, am, bm = mp.mpf(x), mp.mpf(a), mp.mpf(b)
    t1 = (bm - 1) * mp.log1p(-xm)
    t2 = (am - 1) * mp.log(xm)
    t3 = mp.log(mp.beta(am, bm))
    return t1, t2, t3


def large_shape_terms(x, a, b):
    """The terms of the log density as ZIBETA_LOG_DENSITY_LARGE sums them (min(a, b) >= 15).

    a r(e1), b r(e2) with r(e) = e - ln(1 + e) and e1, e2 the relative
    deviations of x and 1 - x from the mode a/(a+b); ln sqrt(ab/(a+b)),
    ln sqrt(2 pi), the Stirling remainders, ln x and ln(1 - x).
    """
    xm, am, bm = mp.mpf(x), mp.mpf(a), mp.mpf(b)
    lam = am * (1 - xm) - bm * xm
    e1, e2 = -lam / am, lam / bm
    r = lambda e: e - mp.log1p(e)
    remainder = lambda v: mp.loggamma(v) - ((v - 0.5) * mp.log(v) - v + mp.log(mp.sqrt(2 * mp.pi)))
    return [am * r(e1), bm * r(e2), mp.log(1 / am + 1 / bm) / 2, mp.log(mp.sqrt(2 * mp.pi)),
            remainder(am) + remainder(bm) + remainder(am + bm), mp.log(xm), mp.log1p(-xm)]


def log_density_budget(x, a, b):
    """Absolute error budget of the computed log density.

    Below min(a, b) = 15: (b - 1) ln(1 - x) + (a - 1) ln x - ln B(a, b), each
    term a rounded product, the sum cancelling.  From 15 on: the deviation
    terms a r(e1) and b r(e2) to 4 units each (one rounding of e, the series
    or the direct form, the product), the moderate terms to one unit each,
    and the rounding of a + b in the Stirling remainder.
    """
    if min(float(a), float(b)) >= 15:
        terms = large_shape_terms(x, a, b)
        return U * (4 * abs(terms[0]) + 4 * abs(terms[1]) + sum(abs(t) for t in terms[2:]) + 4)
    t1, t2, t3 = log_density_terms(x, a, b)
    return U * (2 * abs(t1) + 2 * abs(t2) + abs(t1 + t2) + abs(t1 + t2 - t3)) + lbeta_budget(a, b)


def ibeta_series(x, a, b):
    """I_x(a, b) = x^a (1-x)^b / (a B(a, b)) * 2F1(a+b, 1; a+1; x), summed term by term.

    All terms are positive; used where their ratio (a+b+n) x / (a+1+n) starts
    below 0.9, so the sum converges geometrically without cancellation.
    """
    term = mp.mpf(1)
    total = mp.mpf(0)
    n = 0
    while term > total * mp.mpf(10) ** (-mp.mp.dps - 5):
        total += term
        term *= (a + b + n) * x / (a + 1 + n)
        n += 1
    prefactor = mp.exp(a * mp.log(x) + b * mp.log1p(-x) - mp.log(a) - mp.log(mp.beta(a, b)))
    return prefactor * total


def ibeta_quad(x, a, b):
    """I_x(a, b) by tanh-sinh quadrature of the density over [0, x].

    The mesh holds the mode +- 2k standard deviations and, near x, points at
    x - 2^j h, h the length over which the log density changes by one, so that
    a density peaked at the end point is resolved.
    """
    ln_beta = mp.log(mp.beta(a, b))
    density = lambda t: mp.exp((a - 1) * mp.log(t) + (b - 1) * mp.log1p(-t) - ln_beta)
    mean = a / (a + b)
    deviation = mp.sqrt(a * b / ((a + b) ** 2 * (a + b + 1)))
    points = {mp.mpf(0), x}
    for k in range(-60, 61, 2):
        point = mean + k * deviation
        if 0 < point < x:
            points.add(point)
    slope = abs((a - 1) / x - (b - 1) / (1 - x))
    if slope > 0:
        h = 1 / slope
        for j in range(0, 200):
            point = x - h * 2 ** j
            if point <= 0:
                break
            points.add(point)
    return mp.quad(density, sorted(points))


def ibeta_fraction(x, a, b):
    """I_x(a, b) = x^a (1-x)^b / (a B(a, b)) / (1 + d1/(1 + d2/(1 + ...))), x < (a+1)/(a+b+2),

    with d(2m+1) = -(a+m)(a+b+m) x / ((a+2m)(a+2m+1)) and
    d(2m) = m(b-m) x / ((a+2m-1)(a+2m)), evaluated by the modified Lentz
    method until a step changes the value by less than 10^-(digits+5).
    """
    tiny = mp.mpf(10) ** -300
    limit = mp.mpf(10) ** (-mp.mp.dps - 5)
    c = mp.mpf(1)
    d = 1 - (a + b) * x / (a + 1)
    d = 1 / (d if abs(d) > tiny else tiny)
    value = d
    for m in range(1, 10 ** 6):
        for numerator in (m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
                          -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))):
            d = 1 + numerator * d
            d = 1 / (d if abs(d) > tiny else tiny)
            c = 1 + numerator / c
            c = c if abs(c) > tiny else tiny
            value *= c * d
        if abs(c * d - 1) < limit:
            break
    else:
        raise SystemExit(f"reference fraction does not converge at {x} {a} {b}")
    prefactor = mp.exp(a * mp.log(x) + b * mp.log1p(-x) - mp.log(a) - mp.log(mp.beta(a, b)))
    return prefactor * value


def ibeta_exact(x, a, b, upper=False):
    """I_x(a, b), or 1 - I_x(a, b) with upper=True, of the exact doubles.

    The tail below its mean is taken from the continued fraction, the other
    as 1 minus it.  Every value is checked against a second method: the
    series where it converges fast, mpmath's betainc where that converges,
    and otherwise quadrature (which resolves sharply peaked densities only
    to about 1e-12).
    """
    def lower_tail(x, a, b):
        if x > (a + 1) / (a + b + 2):
            return 1 - lower_tail(1 - x, b, a)
        value = ibeta_fraction(x, a, b)
        checks = []
        if (a + b) * x / (a + 1) < 0.9:
            checks.append((ibeta_series(x, a, b), 25))
        try:
            checks.append((mp.betainc(a, b, 0, x, regularized=True), 25))
        except (mp.libmp.NoConvergence, ValueError):
            pass
        if not checks:
            checks.append((ibeta_quad(x, a, b), 8))
        for other, digits in checks:
            if abs(other - value) > abs(value) * mp.mpf(10) ** -digits:
                raise SystemExit(f"incomplete beta methods disagree at {x} {a} {b}: {value} {other}")
        return value

    def evaluate(x, a, b, upper):
        x, a, b = mp.mpf(x), mp.mpf(a), mp.mpf(b)
        if upper:
            x, a, b = 1 - x, b, a  # 1 - I_x(a, b) = I_(1-x)(b, a); 1 - x is exact here
        return lower_tail(x, a, b)
    evaluate.__name__ = "ibeta"
    return checked(evaluate, x, a, b, upper)


def exchange(x, a, b):
    """The routine's tail-exchange rule, in double arithmetic."""
    s = a + b
    return (a + 2.0 * math.sqrt((a * b) / (s + 1.0))) < s * x or (a + 3.0) < s * x + 6.0 * x


def fraction_converges(x, a, b, tolerance=8.881784197001256e-16, rule=True):
    """True when the continued fraction converges at the point (see fraction_passes)."""
    return fraction_passes(x, a, b, tolerance, rule) is not None


def fraction_rounding(x, a, b, rule=True, one_minus_x=None):
    """Relative error budget of the converged fraction's evaluation.

    The coefficients are carried by additions only, each adding one rounding
    of its running value per pass: about one unit per pass in alpha and beta,
    two in all, beyond the base of the test's fraction regions.
    """
    passes = fraction_passes(x, a, b, rule=rule, one_minus_x=one_minus_x)
    return 2 * U * (passes or 0)


def fraction_passes(x, a, b, tolerance=8.881784197001256e-16, rule=True, one_minus_x=None):
    """Replays the continued fraction in doubles to classify a point (not a reference).

    The number of passes made until convergence, or None when it did not
    converge; rule=False skips the tail exchange (ZPGT2_BOTH's direct form);
    one_minus_x: 1 - x formed apart from x (ZPGT2), else 1.0 - x.
    """
    complement = (1.0 - x) if one_minus_x is None else one_minus_x
    if rule and exchange(x, a, b):
        x, complement, a, b = complement, (1.0 - complement) if one_minus_x is None else x, b, a
    if a < 1.0:
        a += 1.0
    k = complement / x
    f, f_prev, q, q_prev, p, p_prev = 1.0, 0.0, 1.0, 0.0, 1.0, 1.0
    an, as_, ad = -a * (b - 1.0), a - b, k * (a * (a + 1.0))
    bn, bs, k2 = a + b, a + b, k + k
    d = k2 * a
    passes = 1
    while True:
        if f * tolerance > abs(f - f_prev):
            return passes
        alpha = an / ad
        as_ += 2.0
        an = as_ + an
        t = d + k2
        u = t + ad
        bs += 2.0
        beta = bn / u
        bn = bs + bn
        d = t + k2
        ad = u + d
        p1 = p + alpha * p_prev
        q1 = q + alpha * q_prev
        p2 = p1 + beta * p
        q2 = q1 + beta * q
        f_prev = f
        if p2 == 0.0:
            f = 1.7976931348623157e308
        else:
            m, e = math.frexp(p2)
            if abs(e) > 354:
                p2 = m
                p1 = math.ldexp(p1, -e)
                q2 = math.ldexp(q2, -e)
                q1 = math.ldexp(q1, -e)
            f = q2 / p2
        p_prev, p, q_prev, q = p1, p2, q1, q2
        passes += 1
        if passes == 200:
            return None


def normal_deviate_exact(x, a, b):
    """The cube-root normal deviate z in the working orientation, in high precision."""
    xm, am, bm = mp.mpf(x), mp.mpf(a), mp.mpf(b)
    w = (bm * xm) / (am * (1 - xm))
    p = mp.cbrt(w)
    ia, ib = 1 / (9 * am), 1 / (9 * bm)
    return ((1 - ib) * p - (1 - ia)) / mp.sqrt(p * p * ib + ia), mp.sqrt(p * p * ib + ia)


def ibeta_row_data(x, a, b, density_floor=True):
    """Region, computed tail, exact value, complement, extra budget of I_x(a, b).

    density_floor: the routine answers 0 or 1 once the density underflows
    (ZIBETA, not ZLOGBET).
    """
    exchanged = exchange(x, a, b)
    wx, wa, wb = (1.0 - x, b, a) if exchanged else (x, a, b)
    raised = wa < 1.0
    converges = fraction_converges(x, a, b)
    value = ibeta_exact(x, a, b)
    complement = ibeta_exact(x, a, b, upper=True)
    tail = complement if exchanged else value
    extra = tail * (log_density_budget(x, a, b) + fraction_rounding(x, a, b))
    if exchanged:
        # 1 - x rounds unless it is exact; the true ratio moves with it.
        moved = ibeta_exact(wx, wa, wb)
        extra += abs(moved - complement)
    t1, t2, t3 = log_density_terms(x, a, b)
    if density_floor and t1 + t2 - t3 < mp.mpf("-708.3964185"):
        region = "underflow"  # the density is below the smallest normal double: 0 or 1
    elif converges:
        region = ("exchanged-" if exchanged else "") + ("raised" if raised else "fraction")
    else:
        region = "normal-exchanged" if exchanged else "normal"
        z, spread = normal_deviate_exact(wx, wa, wb)
        approximation = mp.ncdf(z)
        if exchanged:
            approximation = 1 - approximation
        extra = abs(approximation - value) + mp.npdf(z) * U * (8 / spread + 8 * abs(z))
    return region, tail, value, complement, extra


# ---------------------------------------------------------------- ZLN1PX

def zln1px():
    rational = [2.0 ** -5, -2.0 ** -5, 2.0 ** -6, -3 * 2.0 ** -8, 0.0234375, -0.0302734375,
                2.0 ** -20, -2.0 ** -30, 2.0 ** -52, 2.0 ** -1000, float.fromhex("0x1.fffffffffffffp-6"),
                float.fromhex("-0x1.6a09e667f3bcdp-7")]
    direct = [2.0 ** -5 + 2.0 ** -52, -(2.0 ** -5 + 2.0 ** -52), 0.0625, -0.25, -0.5, -0.75, 1.0, 3.0,
              1023.5, 2.0 ** 40, -1.0 + 2.0 ** -10, -1.0 + 2.0 ** -40]
    for x in rational + direct:
        value = checked(lambda v: mp.log1p(mp.mpf(v)), x)
        region = "rational" if abs(x) <= 0.03125 else "direct"
        extra = 0
        if region == "direct":
            extra = abs(mp.log(mp.mpf(1.0 + x)) - value)  # zero where 1 + x is exact
        emit("ZLN1PX", region, [x], value, extra=extra)


# ---------------------------------------------------------------- ZLGAMMA, ZLGBERN

def zlgamma():
    points = {
        "tiny": [2.0 ** -30, 2.0 ** -60, 2.0 ** -1000],
        "below-half": [0.25, 0.375, 0.1, 0.5 - 2.0 ** -30],
        "half-to-one": [0.5 + 2.0 ** -52, 0.5625, 0.6, 0.7, 0.75, 0.8, 0.875, 0.9, 0.99, 0.999,
                        1 - 2.0 ** -7, 1 - 2.0 ** -8, 1 - 2.0 ** -20, 1 - 2.0 ** -30, 1 - 2.0 ** -40,
                        1 - 2.0 ** -52, 1 - 2.0 ** -53, float.fromhex("0x1.5555555555555p-1")],
        "low": [1 + 2.0 ** -20, 1.125, 1.25, 1.4375, 1.5 - 2.0 ** -30, 1.3],
        "high": [1.625, 1.75, 1.875, 2 - 2.0 ** -20, 1.5 + 2.0 ** -30],
        "half-integer": [0.5, 1.5, 2.5, 5.5, 14.5],
        "reduction": [2 + 2.0 ** -20, 2.25, 3.0, 3.75, 4.0, 7.125, 10.0625, 14.875, 15 - 2.0 ** -40, 7.7],
        "stirling": [15.0, 15.5, 20.25, 100.5, 1000.25, 2.0 ** 20 + 0.5, 2.0 ** 31, 2.0 ** 40, 2.0 ** 100],
    }
    for region, xs in points.items():
        for x in xs:
            value = checked(lambda v: mp.loggamma(mp.mpf(v)), x)
            emit("ZLGAMMA", region, [x], value, extra=lgamma_budget(x))
    for x in [15.0, 16.5, 30.0, 100.0, 2.0 ** 20, 2.0 ** 40]:
        def remainder(v):
            v = mp.mpf(v)
            return mp.loggamma(v) - ((v - 0.5) * mp.log(v) - v + mp.log(mp.sqrt(2 * mp.pi)))
        value = checked(remainder, x)
        xm = mp.mpf(x)
        series = sum(mp.bernoulli(2 * k) / (2 * k * (2 * k - 1) * xm ** (2 * k - 1)) for k in range(1, 7))
        emit("ZLGBERN", "series", [x], value, extra=abs(series - value))


# ---------------------------------------------------------------- ZLBETA

def zlbeta():
    small = [(0.5, 0.5), (2.0, 3.0), (0.25, 7.5), (14.875, 14.875), (3.5, 2.0 ** -9),
             (2.0 ** -20, 1.0), (14.5, 0.5), (1.0, 14.0), (0.125, 0.0625), (7.25, 7.75)]
    stirling = [(15.0, 1.0), (20.5, 3.25), (1000.0, 0.5), (2.0 ** 20, 2.0 ** 20), (2147483647.0, 0.5),
                (2.0 ** 30, 2.0 ** -10), (100.25, 99.75), (2.0 ** 24 + 0.5, 17.0), (15.0, 15.0),
                (500000.0, 0.5), (1e6, 250.0)]
    for region, pairs in (("three-log-gamma", small), ("stirling", stirling)):
        for a, b in pairs:
            value = checked(lambda p, q: mp.log(mp.beta(mp.mpf(p), mp.mpf(q))), a, b)
            emit("ZLBETA", region, [a, b], value, extra=lbeta_budget(a, b))


# ---------------------------------------------------------------- error functions, normal

def square_rounding(y):
    """Exact y*y minus its double, the error the exponential sees."""
    return mp.mpf(y) ** 2 - mp.mpf(y * y)


def zferf():
    points = {
        "tiny": [2.0 ** -60, -2.0 ** -52, 2.0 ** -1000],
        "central": [2.0 ** -20, 0.125, -0.25, 0.375, 0.46875, float.fromhex("0x1.d413cccfe7799p-3")],
        "middle": [0.46875 + 2.0 ** -20, 0.5, 0.75, -1.0, 1.5, 2.25, -3.0, 3.75, 4.0,
                   float.fromhex("0x1.6a09e667f3bcdp+1")],
        "tail": [4.0 + 2.0 ** -10, 4.5, -5.25, 6.0, 8.5, 10.0, 15.5, 20.0, 26.5,
                 float.fromhex("0x1.6a09e667f3bcdp+2"), float.fromhex("0x1.3c7e9d2a5b1f3p+4")],
    }
    for region, xs in points.items():
        for x in xs:
            y = abs(x)
            erfc_value = checked(lambda v: mp.erfc(mp.mpf(v)), x)
            erf_value = checked(lambda v: mp.erf(mp.mpf(v)), x)
            moved = 0
            if region in ("middle", "tail"):
                moved = mp.erfc(mp.mpf(y)) * abs(mp.expm1(square_rounding(y)))
            emit("ZFERFC", region, [x], erfc_value, extra=moved)
            emit("ZFERF", region, [x], erf_value, extra=moved)


def phi_method_value(x):
    """Phi at the rounded argument |x| * 0.7071067811865476, with y*y rounded inside exp."""
    y = abs(x) * ONE_OVER_SQRT2_DOUBLE
    tail = mp.erfc(mp.mpf(y))
    if y > 0.46875:
        tail *= mp.exp(square_rounding(y))
    return tail / 2 if x <= 0 else 1 - tail / 2


def zprbnrm():
    points = {
        "upper": [2.0 ** -30, 0.5, 1.0, float.fromhex("0x1.f5c28f5c28f5cp+0"), 3.0, 6.0, 8.25],
        "lower": [-2.0 ** -30, -0.5, -1.0, -float.fromhex("0x1.f5c28f5c28f5cp+0"), -3.0, -5.0,
                  -8.0, -10.0, -20.0, -37.5],
    }
    for region, xs in points.items():
        for x in xs:
            value = checked(lambda v: mp.ncdf(mp.mpf(v)), x)
            emit("ZPRBNRM", region, [x], value, extra=abs(phi_method_value(x) - value))


# ---------------------------------------------------------------- ZPGT2, ZIBETA

def t_tail(t2, d):
    """P(|T| > t) = I_x(d/2, 1/2), x = d/(d + t2), for the exact t2 and d, from the beta tail below its mean."""
    t2, d = mp.mpf(t2), mp.mpf(d)
    x, y = d / (d + t2), t2 / (d + t2)
    a, b = d / 2, mp.mpf(0.5)
    if x > (a + 1) / (a + b + 2):
        return 1 - mp.betainc(b, a, 0, y, regularized=True)
    return mp.betainc(a, b, 0, x, regularized=True)


def t_density(t, d):
    t, d = mp.mpf(t), mp.mpf(d)
    return mp.exp(-(d + 1) / 2 * mp.log1p(t * t / d) - mp.log(mp.sqrt(d)) - mp.log(mp.beta(d / 2, mp.mpf(0.5))))


def zpgt2_row_data(t2, df, direct_from_one=False):
    """Region, computed tail and absolute budget of ZPGT2(t2, df) as it forms the probability.

    x = df/(df + t2) and y = t2/(df + t2) carry two roundings each; ln x
    comes from y while y < 1/2 (and ln y from x while x < 1/2), so the
    terms (df/2 - 1) ln x and -ln(y)/2 of the log density carry three units
    of their size, ln B(df/2, 1/2) its own budget.  From t2 = 1 on the tail
    is P itself with direct_from_one (ZQT's form); otherwise the exchange
    rule decides.
    """
    d = float(df)
    a = d / 2.0
    value = checked(t_tail, t2, d)
    x = d / (d + t2)
    dm, tm = mp.mpf(d), mp.mpf(t2)
    xm, ym = dm / (dm + tm), tm / (dm + tm)
    direct = direct_from_one and t2 >= 1.0
    exchanged = not direct and exchange(x, a, 0.5)
    region = ("direct-" if direct else "") + ("exchanged-raised" if exchanged else ("raised" if a < 1.0 else "fraction"))
    tail = 1 - value if exchanged else value
    term_x = (mp.mpf(a) - 1) * mp.log(xm)
    term_y = -mp.log(ym) / 2
    budget = U * (3 * abs(term_x) + 3 * abs(term_y) + abs(term_x + term_y) + 2) + lbeta_budget(a, 0.5)
    budget += fraction_rounding(x, a, 0.5, rule=not direct, one_minus_x=t2 / (d + t2) if x >= 0.5 else 1.0 - x)
    return region, value, tail, tail * budget


def zpgt2():
    pairs = [(1.0, 1), (2.0, 2), (4.0, 1), (0.25, 3), (3.8416, 10), (3.8416, 1000000), (100.0, 5),
             (2500.0, 1), (2500.0, 30), (2.0 ** -10, 1), (2.0 ** -10, 1000000), (25.0, 1000000),
             (6.25, 100), (9.0, 1000), (16.0, 2147483647), (400.0, 7), (400.0, 10000000),
             (0.5, 4), (1.5, 12), (12.25, 60), (49.0, 200), (0.0625, 10000), (1e-6, 50),
             (36.0, 3), (1.0, 2147483647), (10.0, 16), (2.0, 500000),
             (1.08e-9, 10000000), (1e-7, 2147483647), (6.5, 2147483647), (6.8, 1000000)]
    for t2, df in pairs:
        region, value, tail, extra = zpgt2_row_data(t2, df)
        emit("ZPGT2", region, [t2, float(df)], value, scale=tail, extra=extra)
    # The grid: df from 1 to 2^31 - 1, t2 = 10^(k/2) from 1e-12 to 1e4, where P > 1e-300.
    grid_df = [1, 2, 3, 5, 10, 30, 100, 1000, 10 ** 4, 10 ** 5, 10 ** 6, 10 ** 7, 10 ** 8, 10 ** 9, 2147483647]
    for df in grid_df:
        for k in range(-24, 9):
            t2 = float(mp.mpf(10) ** (mp.mpf(k) / 2))
            try:
                if t_tail(t2, df) < mp.mpf(10) ** -300:
                    continue
            except (mp.libmp.NoConvergence, ValueError):
                continue
            region, value, tail, extra = zpgt2_row_data(t2, df)
            emit("ZPGT2", "grid " + region, [t2, float(df)], value, scale=tail, extra=extra)


def t_quantile(p, d):
    """The t >= 0 with P(|T| > t) = p for the exact p and d: a root of ln W(e^s) - ln w in s = ln t.

    W is the upper tail and w = p for p <= 1/2, else the central probability and 1 - p.
    """
    p, d = mp.mpf(p), mp.mpf(d)
    central = p > 0.5
    target = 1 - p if central else p

    def g(s):  # decreasing in s
        v = t_tail(mp.exp(2 * s), d)
        difference = mp.log(1 - v if central else v) - mp.log(target)
        return -difference if central else difference
    s = mp.mpf(0)
    if g(s) > 0:
        while g(s) > 0:
            s += 1
        bracket = (s - 1, s)
    else:
        while g(s) <= 0:
            s -= 1
        bracket = (s, s + 1)
    return mp.exp(mp.findroot(g, bracket, solver="anderson"))


def zqt():
    degrees = [1, 2, 3, 4, 5, 7, 10, 20, 30, 50, 100, 1000, 10 ** 4, 10 ** 5, 10 ** 6, 10 ** 7, 10 ** 9,
               2147483647]
    probabilities = [0.5, 0.2, 0.1, 0.05, 0.01, 1e-3, 1e-4, 1e-6, 1e-9, 1e-12]
    central = [0.9, 0.99, 0.999999]
    for df in degrees:
        for p in probabilities + (central if df in (1, 2, 3, 30, 2147483647) else []):
            d = float(df)
            t = checked(t_quantile, p, d)
            t2 = float(t) * float(t)
            _, value, tail, extra = zpgt2_row_data(t2, df, direct_from_one=True)
            solved = (1 - value) if p > 0.5 else value
            slope = 2 * t * t_density(t, d) / solved
            # The solved tail's error over |d ln W/d ln t|; the rounding of t * t; the stall of the iteration.
            budget = t * (2 * (extra / solved) / slope + 2 * U)
            region = "df 1" if df == 1 else ("df 2" if df == 2 else "hill")
            if p > 0.5:
                region += " central"
            emit("ZQT", region, [p, d], t, extra=budget)


def zibeta():
    triples = [
        (0.3125, 2.0, 3.0), (0.125, 5.0, 10.0), (0.25, 1.0, 1.0), (0.03125, 20.0, 3.0),
        (2.0 ** -20, 2.0, 2.0), (0.484375, 1000.0, 1000.0), (0.46875, 100.0, 100.0),
        (0.1875, 200.0, 800.0), (0.25, 2.0 ** 20, 2.0 ** 18), (0.5, 1.0, 3.0), (0.0078125, 1.5, 40.0),
        (0.6875, 2.0, 3.0), (0.875, 5.0, 2.0), (0.9375, 10.0, 0.5), (0.75, 6.0, 1.0),
        (0.515625, 1000.0, 1000.0), (0.96875, 30.0, 1.5),
        (0.09375, 0.3125, 4.0), (0.5, 0.5, 0.5), (0.25, 0.5, 7.5), (0.015625, 0.125, 0.125),
        (2.0 ** -20, 2.0 ** -33, 2.0), (2.0 ** -20, float.fromhex("0x1.00000002p-33"), 2.0),
        (2.0 ** -16, 0.75, 2.0 ** 16),
        (0.75, 6.0, 0.25), (0.998046875, 2.0, 0.5), (1.0 - 2.0 ** -20, 2.0 ** 20, 0.5),
        (0.2, 200000.0, 800000.0), (0.5 + 2.0 ** -13, 100000.0, 100000.0),
        (0.5 - 2.0 ** -13, 100000.0, 100000.0), (0.2001953125, 2.0 ** 20, 2.0 ** 22),
        # min(a, b) from 15: the log density from Stirling's series and the deviations from the mode.
        (0.5, 1000.0, 1000.0), (0.5 + 2.0 ** -8, 3000.0, 3000.0), (0.5 - 2.0 ** -9, 10000.0, 10000.0),
        (0.5 + 2.0 ** -10, 100000.0, 100000.0), (0.25, 15.0, 45.0), (0.875, 15.0, 15.0),
        (0.3125, 100.0, 250.0), (0.0009765625, 20.0, 20000.0), (0.4375, 1000.0, 1000.0),
    ]
    for x, a, b in triples:
        region, tail, value, _, extra = ibeta_row_data(x, a, b)
        emit("ZIBETA_RESULT", region, [x, a, b], value, scale=tail, extra=extra)
        t1, t2, t3 = log_density_terms(x, a, b)
        density = mp.exp(t1 + t2 - t3)
        emit("ZIBETA_DENSITY", "density", [x, a, b], density, extra=density * log_density_budget(x, a, b))


# ---------------------------------------------------------------- further routines

def zprbigs():
    pairs = [(1.0, 1.0), (0.5, 1.0), (2.0, 1.0), (0.25, 4.0), (1.0, 16.0), (4.0, 0.5), (1.5, 100.0),
             (0.0625, 2.0), (8.0, 0.25), (0.03125, 1.0), (1.0, 400.0), (100.0, 1.0), (0.75, 50.0),
             (3.0, 2.0 ** -10)]
    for x, s in pairs:
        def distribution(p, q):
            p, q = mp.mpf(p), mp.mpf(q)
            return (mp.ncdf(mp.sqrt(q / p) * (p - 1))
                    + mp.exp(2 * q + mp.log(mp.ncdf(-mp.sqrt(q / p) * (p + 1)))))
        value = checked(distribution, x, s)
        xm, sm = mp.mpf(x), mp.mpf(s)
        u = mp.sqrt(sm) * (mp.sqrt(xm) + 1 / mp.sqrt(xm)) / mp.sqrt(2)
        second = mp.exp(2 * sm) * mp.erfc(u) / 2
        w = mp.sqrt(sm) * (mp.sqrt(xm) - 1 / mp.sqrt(xm))
        # u and w are rounded in about four operations; erfc(u) responds with 2u^2,
        # the exponent 2s - u*u with its two terms; w is a difference of r and 1/r.
        extra = second * U * (8 * u * u + 2 * (2 * sm + u * u) + 4)
        extra += mp.npdf(w) * U * 4 * mp.sqrt(sm) * (mp.sqrt(xm) + 1 / mp.sqrt(xm))
        extra += mp.ncdf(w) * U * 2 * (1 + w * w)
        region = "tail" if float(u) > 4.0 else "middle"
        emit("ZPRBIGS", region, [x, s], value, extra=extra)


def zmillsr():
    for x in [-12.0, -10.0, -3.0, -0.5, 0.0, 1.0, 2.5, 4.9375, 5.0, 5.5, 8.0, 16.0, 100.0, 2.0 ** 20]:
        value = checked(lambda v: mp.ncdf(-mp.mpf(v)) / mp.npdf(mp.mpf(v)), x)
        xm = mp.mpf(x)
        if x < 5:
            extra = value * U * (xm * xm + 2)
            if x >= -10:
                probability = mp.ncdf(-xm)
                extra += value * abs(phi_method_value(-x) - probability) / probability
            region = "direct"
        else:
            extra = 0
            region = "fraction"
        emit("ZMILLSR", region, [x], value, extra=extra)


def zlognrm():
    for x in [0.0, 0.5, -0.5, 2.0, -2.0, 4.9375, -4.9375, 5.0, -5.0, 7.5, -7.5, 20.0, -20.0, -38.0,
              38.0, -100.0, float.fromhex("0x1.f5c28f5c28f5cp+0")]:
        xm = mp.mpf(x)
        def log_phi(v):
            v = mp.mpf(v)
            return mp.log(mp.ncdf(v)) if v <= 0 else mp.log1p(-mp.ncdf(-v))
        lower = checked(log_phi, x)
        upper = checked(log_phi, -x)
        density = checked(lambda v: mp.log(mp.npdf(mp.mpf(v))), x)
        y = abs(x)
        small = mp.ncdf(-mp.mpf(y))
        if y < 5:
            relative = abs(phi_method_value(-y) - small) / small
            region = "erfc"
        else:
            relative = U * (xm * xm + 2)
            region = "mills"
        lower_p, upper_p = mp.ncdf(xm), mp.ncdf(-xm)
        # The smaller tail is computed; the other is ln(1 - it).
        emit("ZLOGNRM_LOWER", region, [x], lower, scale=small / lower_p, extra=relative * small / lower_p)
        emit("ZLOGNRM_UPPER", region, [x], upper, scale=small / upper_p, extra=relative * small / upper_p)
        emit("ZLOGNRM_DENSITY", "density", [x], density, extra=U * xm * xm)


def zldnbet_zlogbet():
    triples = [(0.3125, 2.0, 3.0), (0.5, 0.5, 0.5), (0.0009765625, 0.5, 3.0), (0.90625, 1000.0, 100.0),
               (0.25, 2.0 ** 20, 2.0 ** 18), (0.6875, 2.0, 3.0), (0.09375, 0.3125, 4.0),
               (0.75, 6.0, 0.25), (0.015625, 1000.0, 1000.0), (0.984375, 1000.0, 1000.0),
               (0.2, 200000.0, 800000.0), (0.5 + 2.0 ** -13, 100000.0, 100000.0),
               (0.5, 3.0, 3.0), (0.0001220703125, 2.0, 50.0),
               (0.5, 1000.0, 1000.0), (0.5 + 2.0 ** -8, 3000.0, 3000.0), (0.5 - 2.0 ** -9, 10000.0, 10000.0),
               (0.5 + 2.0 ** -10, 100000.0, 100000.0), (0.25, 15.0, 45.0), (0.875, 15.0, 15.0),
               (0.0009765625, 20.0, 20000.0), (0.4375, 1000.0, 1000.0),
               # deviations e from the mode on both sides of the series' limits -2/5 and 2/3
               (0.75, 100.0, 100.0), (0.3, 100.0, 100.0), (0.6, 40.0, 60.0), (0.8125, 40.0, 60.0),
               (0.25, 40.0, 60.0), (0.2421875, 40.0, 60.0), (0.6640625, 40.0, 60.0)]
    for x, a, b in triples:
        t1, t2, t3 = log_density_terms(x, a, b)
        log_density = checked(lambda p, q, r: sum(log_density_terms(p, q, r)[:2]) - log_density_terms(p, q, r)[2],
                              x, a, b)
        density_budget = log_density_budget(x, a, b)
        emit("ZLDNBET", "interior", [x, a, b], log_density, extra=density_budget)

        region, tail, value, complement, extra = ibeta_row_data(x, a, b, density_floor=False)
        # The log of the computed tail adds ln x (working orientation) to the log density.
        working_x = 1.0 - x if exchange(x, a, b) else x
        density_budget += U * abs(mp.log(mp.mpf(working_x)))
        if region.startswith("normal"):
            extra_lower = extra / value
            extra_upper = extra / complement
        else:
            density_budget += fraction_rounding(x, a, b)
            extra_lower = tail * density_budget / value
            extra_upper = tail * density_budget / complement
        emit("ZLOGBET_LOWER", region, [x, a, b], mp.log(value), scale=tail / value, extra=extra_lower)
        emit("ZLOGBET_UPPER", region, [x, a, b], mp.log(complement), scale=tail / complement,
             extra=extra_upper)
        if not region.startswith("normal"):
            emit("ZLOGBET_DENSITY", "density", [x, a, b], log_density, extra=density_budget)


def main():
    zln1px()
    zlgamma()
    zlbeta()
    zferf()
    zprbnrm()
    zpgt2()
    zqt()
    zibeta()
    zprbigs()
    zmillsr()
    zlognrm()
    zldnbet_zlogbet()
    out = sys.stdout
    out.write("// Generated by make_reference.py (see its header for how); do not edit.\n")
    out.write("// routine, region, {arguments}, value high, value low, scale, extra\n")
    for routine, region, args, high, low, scale, extra in rows:
        arguments = ", ".join(hexf(a) for a in args)
        out.write(f'{{Routine::{routine}, "{region}", {{{arguments}}}, {hexf(high)}, {hexf(low)}, '
                  f'{scale!r}, {extra!r}}},\n')


if __name__ == "__main__":
    main()
