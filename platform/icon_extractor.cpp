#include "platform/icon_extractor.hpp"

namespace veltrane::platform {

namespace {

constexpr const char* kPowerShellScript =
    "[Console]::InputEncoding = [Text.UTF8Encoding]::new($false); Add-Type -AssemblyName System.Drawing; "
    "while (($p = [Console]::In.ReadLine()) -ne $null) { $o = [Console]::In.ReadLine(); try { "
    "$i = [System.Drawing.Icon]::ExtractAssociatedIcon($p); if ($i) { $i.ToBitmap().Save($o, "
    "[System.Drawing.Imaging.ImageFormat]::Png) } } catch {} }";

constexpr std::uint32_t kCreateNoWindow = 0x08000000;

// Desktop entries are looked for in the XDG data folders; the first entry whose Exec program is the
// given path names the icon: a PNG path, or a name looked up in the hicolor theme, largest first.
// Every failure is silent: no entry, no icon, no output.
constexpr const char* kDesktopEntryScript = R"sh(
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
data_dirs=$data_home:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}
plain_ifs=$IFS

entry_icon() {
  IFS=:
  for dir in $data_dirs; do
    IFS=$plain_ifs
    for entry in "$dir"/applications/*.desktop; do
      [ -f "$entry" ] || continue
      exec_line=
      icon_line=
      while IFS= read -r line; do
        case $line in
          Exec=*) [ -n "$exec_line" ] || exec_line=${line#Exec=} ;;
          Icon=*) [ -n "$icon_line" ] || icon_line=${line#Icon=} ;;
        esac
      done < "$entry"
      case $exec_line in
        \"*) exec_program=${exec_line#\"}; exec_program=${exec_program%%\"*} ;;
        *) exec_program=${exec_line%% *} ;;
      esac
      if [ "$exec_program" = "$1" ] && [ -n "$icon_line" ]; then
        printf '%s\n' "$icon_line"
        return 0
      fi
    done
  done
  IFS=$plain_ifs
  return 1
}

icon_png() {
  case $1 in
    /*.png) [ -f "$1" ] && printf '%s\n' "$1" && return 0; return 1 ;;
    /* | */*) return 1 ;;
  esac
  for size in 512x512 256x256 128x128 96x96 64x64 48x48 32x32 24x24 16x16; do
    IFS=:
    for dir in $data_dirs; do
      IFS=$plain_ifs
      if [ -f "$dir/icons/hicolor/$size/apps/$1.png" ]; then
        printf '%s\n' "$dir/icons/hicolor/$size/apps/$1.png"
        return 0
      fi
    done
    IFS=$plain_ifs
  done
  return 1
}

while IFS= read -r program && IFS= read -r output; do
  icon=$(entry_icon "$program") || continue
  png=$(icon_png "$icon") || continue
  cp -- "$png" "$output" 2>/dev/null
done
exit 0
)sh";

}  // namespace

IconExtractor windows_icon_extractor() {
  return IconExtractor{
      .program = "powershell.exe",
      .args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", kPowerShellScript},
      .creation_flags = kCreateNoWindow,
  };
}

IconExtractor system_icon_extractor() {
  return IconExtractor{.program = "sh", .args = {"-c", kDesktopEntryScript, "veltrane-icons"}};
}

}  // namespace veltrane::platform
