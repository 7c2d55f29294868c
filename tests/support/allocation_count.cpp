/*
 * Replaces the global operator new and delete with versions over malloc and free that count while
 * a flag is set. The array and sized forms go through the plain ones, so each call is counted
 * once.
 */
#include "tests/support/allocation_count.h"

#include <cstdlib>
#include <new>

namespace {

bool g_counting = false;
long g_news = 0;
long g_deletes = 0;

} // namespace

void* operator new(std::size_t size)
{
    if (g_counting)
        ++g_news;
    // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept
{
    if (g_counting && p)
        ++g_deletes;
    std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace testsupport {

void StartCounting()
{
    g_news = g_deletes = 0;
    g_counting = true;
}

AllocationCount StopCounting()
{
    g_counting = false;
    // The second figure can be negative: one block allocated earlier and freed while counting
    // gives 0 - 1 = -1.
    return {g_news, g_news - g_deletes};
}

} // namespace testsupport
