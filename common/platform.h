// The platform a program was built for, decided in one place for every program, so that
// what each of them takes as the system's places and tools never disagrees.
#pragma once

namespace common {

enum class Platform { Linux, Macos };

#ifdef __APPLE__
inline constexpr Platform kBuiltFor = Platform::Macos;
#else
inline constexpr Platform kBuiltFor = Platform::Linux;
#endif

}  // namespace common
