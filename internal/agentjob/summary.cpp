#include "agentjob/runner.h"

namespace vintrel::agentjob {

// Each label padded to 11 characters, so the values start in column 12.
// Every probe may fail on a given machine; its value is then empty.
const std::string kSummaryScript = R"SH(pad() { printf '%-11s%s\n' "$1" "$2"; }
vendor=$(cat /sys/class/dmi/id/sys_vendor 2>/dev/null)
model=$(cat /sys/class/dmi/id/product_name 2>/dev/null)
pad "Computer:" "$vendor $model"
os=$(sed -n 's/^PRETTY_NAME=//p' /etc/os-release 2>/dev/null | tr -d '"')
pad "System:" "$os $(uname -r) (build $(uname -v))"
pad "Up since:" "$(uptime -s 2>/dev/null) ($(awk '{printf "%.1f", $1/3600}' /proc/uptime) hours)"
pad "Memory:" "$(awk '/^MemAvailable:/{a=$2} /^MemTotal:/{t=$2} END{printf "%.1f GB free of %.1f GB", a/1048576, t/1048576}' /proc/meminfo)"
zone=$(timedatectl show -p Timezone --value 2>/dev/null)
[ -n "$zone" ] || zone=$(cat /etc/timezone 2>/dev/null)
[ -n "$zone" ] || zone=$(readlink /etc/localtime 2>/dev/null | sed 's|.*/zoneinfo/||')
pad "Clock:" "$(date +%Y-%m-%dT%H:%M:%S.%N%:z) ($zone)"
echo
echo "Disks:"
df -P -B1 -x tmpfs -x devtmpfs -x squashfs -x overlay 2>/dev/null | awk 'NR>1{printf "  %s %.1f GB free of %.1f GB\n", $6, $4/1073741824, $2/1073741824}'
echo
pad "Signed in:" "$(who 2>/dev/null | awk '{print $1; exit}')"
echo "Last updates installed:"
grep -h -E ' (install|upgrade) ' /var/log/dpkg.log 2>/dev/null | tail -n 3 | tac | awk '{print "  " $4 " " $6 " " $1}'
)SH";

}  // namespace vintrel::agentjob
