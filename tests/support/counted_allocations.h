#pragma once
// Counts the allocations made through operator new. A test binary linked with the library
// `counted_allocations` has the global allocation functions replaced by ones that count
// while a CountedAllocations lives; each binary that counts links it, and no other does.

namespace testing_support {

// Counting from its making to its end (one at a time, from any thread).
class CountedAllocations {
public:
    CountedAllocations();
    ~CountedAllocations();
    CountedAllocations(const CountedAllocations&) = delete;
    CountedAllocations& operator=(const CountedAllocations&) = delete;

    // Allocations since it was made.
    long count() const;
};

}  // namespace testing_support
