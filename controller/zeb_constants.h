// Names of the policy categories and settings that the management backend knows. The agent
// declares them for the backend's vocabulary; it applies none of these categories.
#pragma once

namespace quorvex::controller {

constexpr const char* const DEVICE_CONTROL = "talvane.device_control";
constexpr const char* const NETWORK_CONTROL = "talvane.network_control";
constexpr const char* const BROWSER_CONTROL = "talvane.browser_control";
constexpr const char* const APP_PERM_CONTROL = "talvane.app_perm_control";

constexpr const char* const DEVICE_CD_DVD = "cd_dvd";
constexpr const char* const DEVICE_USB_KEYBOARD = "usb_keyboard";
constexpr const char* const DEVICE_USB_MOUSE = "usb_mouse";
constexpr const char* const DEVICE_USB_STORAGE = "usb_storage";

constexpr const char* const NETWORK_WIRELESS_WHITELIST_ACTIVE = "wireless_whitelist_active";
constexpr const char* const NETWORK_WIRELESS_WHITELIST = "wireless_whitelist";

constexpr const char* const BROWSER_URL_BLACKLIST = "URLBlacklist";
constexpr const char* const BROWSER_URL_WHITELIST = "URLWhitelist";
constexpr const char* const BROWSER_POLICY_PATH_LINUX =
    "/etc/chromium/policies/managed/policies.json";
constexpr const char* const BROWSER_POLICY_PATH_WINDOWS = "SOFTWARE\\Policies\\Chromium\\";

} // namespace quorvex::controller
