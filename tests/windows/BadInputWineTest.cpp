// Every operation given what an application should never pass: the cases of
// BadInputCases.h against the shipped MERLOX.dll under Wine, which the host's tests
// run on the library linked in.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "BadInputCases.h"
#include "MerloxDll.h"

namespace merlox::test {
namespace {

using bad_input_cases::BadInputCases;
using bad_input_cases::Operations;

// A committed page with the given protection, holding value until then.
class ProtectedPage {
 public:
  ProtectedPage(DWORD protection, double value) {
    page_ = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (page_ == nullptr) std::abort();
    std::memcpy(page_, &value, sizeof value);
    DWORD old;
    if (!VirtualProtect(page_, 4096, protection, &old)) std::abort();
  }
  ~ProtectedPage() { VirtualFree(page_, 0, MEM_RELEASE); }
  ProtectedPage(const ProtectedPage&) = delete;
  ProtectedPage& operator=(const ProtectedPage&) = delete;

  void* get() const { return page_; }

 private:
  void* page_;
};

class BadInputWineTest : public BadInputCases<SimulatedCardsTest> {
 protected:
  Operations Library() override {
    Operations ops;
#define MERLOX_EXPORTED(name) ops.name = Export<decltype(&::name)>(#name);
    MERLOX_BAD_INPUT_OPERATIONS(MERLOX_EXPORTED)
#undef MERLOX_EXPORTED
    return ops;
  }
};

TEST_F(BadInputWineTest, CardNumbersOutsideTheTableAreRefused) {
  ExpectCardNumbersOutsideTheTableAreRefused();
}

TEST_F(BadInputWineTest, UnusablePointersGiveTheirStatus) {
  const ProtectedPage unmapped(PAGE_NOACCESS, 0.0);
  const ProtectedPage readOnly(PAGE_READONLY, 30000.0);
  ExpectUnusablePointersGiveTheirStatus(unmapped.get(), readOnly.get());
}

TEST_F(BadInputWineTest, NumbersOutOfRangeGiveTheirStatus) {
  ExpectNumbersOutOfRangeGiveTheirStatus();
}

}  // namespace
}  // namespace merlox::test
