#include "Internal.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace qv
{
void forEachInParallel (size_t count, const std::function<void (size_t)>& work)
{
    std::vector<std::exception_ptr> failures (count);
    std::atomic<size_t> next { 0 };
    std::atomic<size_t> firstFailed { count };

    const auto worker = [&]
    {
        // Items are taken in order, so when one fails every item before it
        // has been taken already; the ones after it need not run.
        for (auto item = next++; item < count && item < firstFailed; item = next++)
        {
            try
            {
                work (item);
            }
            catch (...)
            {
                failures[item] = std::current_exception();

                for (auto first = firstFailed.load(); item < first && ! firstFailed.compare_exchange_weak (first, item);)
                {
                }
            }
        }
    };

    // This thread works too; a thread the system refuses is simply not there.
    const auto hardwareThreads = std::max (1u, std::thread::hardware_concurrency());
    std::vector<std::thread> helpers;

    for (size_t i = 1; i < std::min ((size_t) hardwareThreads, count); ++i)
    {
        try
        {
            helpers.emplace_back (worker);
        }
        catch (const std::system_error&)
        {
            break;
        }
    }

    worker();

    for (auto& helper : helpers)
        helper.join();

    if (firstFailed < count)
        std::rethrow_exception (failures[firstFailed]);
}
} // namespace qv
