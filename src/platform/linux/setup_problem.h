// What the machine's set-up lacks for the Linux driver device, as one line
// that says what to do. The exports keep their own results and texts; the
// line is also the device's reason for the request under way
// (platform/debug_log.h), which the debug log and GalvorLastFailure show
// beside them. Each thread has its own: opens of different boards may run
// at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace galvor::platform::vfio {

// The calling thread's problem: empty when its last open, card
// registration or interrupt enable met none.
const char* CurrentProblem();
// Each open, card registration and interrupt enable starts with a clear
// problem.
void ClearProblem();

// The ways the set-up can be missing, each with what mends it.
void NoVfio(int error);
void OldVfio(int apiVersion);
void NoIommu(const std::string& function);
void NoIommuDriver(int error);
void NotBound(const std::string& function, const std::string& driver);
void NoPermission(const std::string& group);
void GroupInUse(const std::string& group);
// The group's members other than the board, and the one that keeps the
// group from being used, empty when none can be named.
void NotViable(const std::string& group, const std::vector<std::string>& others, const std::string& member,
               const std::string& driver);
// Members of the board's group that are no boards and are bound to a VFIO
// driver, each as "0000:03:01.0 on vfio-pci".
void ForeignInGroup(const std::string& group, const std::vector<std::string>& foreign);
void Unmappable(const std::string& function, std::uint32_t bar, std::uint32_t vendor, std::uint32_t device);
void SharedLine(const std::string& function, std::uint32_t line);
// Any other refusal of a VFIO request, with the system's reason.
void Refused(const std::string& function, const char* what, int error);

}  // namespace galvor::platform::vfio
