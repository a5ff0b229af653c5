/* Plain functions for the function analyst's oracle test: every function is its own symbol
   (noinline), with the shapes compilers give library and game code: leaf arithmetic, loops,
   early returns, calls with a stack frame, recursion, sibling calls and a jump table. The
   functions around stop_here never return, which code alone does not show: the test expects
   the analyst to run them on into the function that follows. */

typedef unsigned int u32;

#define KEEP __attribute__((noinline))

KEEP int add3(int a, int b, int c) { return a + b + c; }

KEEP int clampi(int v, int lo, int hi) {
    if (v < lo)
        return lo;
    if (v > hi)
        return hi;
    return v;
}

KEEP u32 sum_words(const u32 *p, int n) {
    u32 s = 0;
    for (int i = 0; i < n; i++)
        s += p[i];
    return s;
}

KEEP void copy_bytes(unsigned char *d, const unsigned char *s, int n) {
    while (n-- > 0)
        *d++ = *s++;
}

KEEP int find_byte(const unsigned char *p, int n, int c) {
    for (int i = 0; i < n; i++)
        if (p[i] == c)
            return i;
    return -1;
}

KEEP int scale(int x) { return x * 3 + 1; }

KEEP int combine(int x) {
    int a = scale(x);
    int b = scale(a + 1);
    return a * b + scale(b);
}

KEEP int collatz(u32 n) {
    int steps = 0;
    while (n != 1) {
        if (n & 1)
            n = 3 * n + 1;
        else
            n >>= 1;
        steps++;
    }
    return steps;
}

KEEP int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

KEEP int checked_scale(int x) {
    if (x < 0)
        return -1;
    return scale(x) + scale(x + 1);
}

KEEP u32 hash_text(const char *s) {
    u32 h = 5381;
    while (*s)
        h = h * 33 + (unsigned char)*s++;
    return h;
}

KEEP int sum_array_with_frame(int n) {
    int buffer[16];
    for (int i = 0; i < 16; i++)
        buffer[i] = scale(i + n);
    int s = 0;
    for (int i = 0; i < 16; i++)
        s += buffer[i];
    return s;
}

KEEP void fill_words(u32 *p, u32 v, int n) {
    for (int i = 0; i < n; i++)
        p[i] = v;
}

KEEP int max_of(const int *p, int n) {
    int m = p[0];
    for (int i = 1; i < n; i++)
        if (p[i] > m)
            m = p[i];
    return m;
}

KEEP int late_target(int x);

/* Sibling calls: a jump to a function before this one and to one after it. */
KEEP int forward_back(int x) { return scale(x + 1); }
KEEP int forward_on(int x) { return late_target(x * 2); }

/* A jump table: the cases return one after the other behind an indirect jump. */
KEEP int pick(int k, int x) {
    switch (k) {
    case 0: return x + 1;
    case 1: return x * 7;
    case 2: return x - 9;
    case 3: return x ^ 0x1234;
    case 4: return x << 3;
    case 5: return scale(x);
    default: return -1;
    }
}

KEEP int sum_scaled(int n, const int *p) {
    if (n <= 0)
        return scale(n);
    int s = 0;
    for (int i = 0; i < n; i++)
        s += p[i] * scale(i);
    return s;
}

/* The group that never returns: must_be_positive, stop_here, after_stop. */
KEEP __attribute__((noreturn)) void stop_here(int code);

KEEP int must_be_positive(int x) {
    if (x <= 0)
        stop_here(x);
    return x * 2;
}

KEEP __attribute__((noreturn)) void stop_here(int code) {
    volatile int sink = code;
    (void)sink;
    for (;;) {
    }
}

KEEP int after_stop(int x) { return x - 1; }

KEEP int tail_far_forward(int x) {
    if (x > 10)
        return late_target(x) + 1;
    return late_target(x - 1);
}

KEEP int late_target(int x) { return x ^ 0x55; }
