// WiFi networks: the mirror of wpa_supplicant's configured networks, the
// commands that add or rewrite one for a scanned network, and joining.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netmgr/netmgr_wifi.h"

namespace {

// Guards the two strings below, which netmgr_wifi_set_secrets can replace while networks are being
// configured.
std::mutex g_secretsLock;
std::string g_fallbackPassphrase = "QXPENDINGKEY";
std::string g_defaultWepKey = "00000";

// Returns a copy taken under the lock, so a concurrent set cannot change it while it is in use.
std::string fallback_passphrase() {
    std::lock_guard<std::mutex> g(g_secretsLock);
    return g_fallbackPassphrase;
}

std::string default_wep_key() {
    std::lock_guard<std::mutex> g(g_secretsLock);
    return g_defaultWepKey;
}

// An unset value never matches; the comparison covers only the prefix's length.
bool begins(const std::optional<std::string>& s, const char* prefix) {
    return s && s->compare(0, std::strlen(prefix), prefix) == 0;
}

// WPA kinds (proto set) need a psk unless key_mgmt starts with NONE. For kind 6, proto "WPA2" and
// key_mgmt "WPA-PSK" give true; for kind 1, key_mgmt "NONE" gives false.
bool needs_passphrase(const QX_NetMgr_WpaNetwork& r) {
    return (r.pairwise || r.proto) && !begins(r.keyMgmt, "NONE");
}

// Sends a command whose reply is "OK".
bool ok(wpa_ctrl* c, const std::string& cmd) { return wpa_ctrl_command(c, cmd.c_str()) == 0; }

// Sends a command and gives its reply; false when the request failed.
bool ask(wpa_ctrl* c, const std::string& cmd, std::string& reply) {
    char buf[QX_WPA_CTRL_REPLY_SIZE];
    size_t len = sizeof buf;
    if (wpa_ctrl_command_reply(c, cmd.c_str(), buf, &len) != 0) return false;
    // Every byte of the reply is kept, including any trailing newline.
    reply.assign(buf, len);
    return true;
}

std::string set_cmd(int id, const char* name, const std::string& value) {
    // For example, set_cmd(3, "ssid", "x") gives "SET_NETWORK 3 ssid x".
    return "SET_NETWORK " + std::to_string(id) + " " + name + " " + value;
}

// A fixed group list, sent whatever the pairwise value is.
std::string group_cmd(int id) { return "SET_NETWORK " + std::to_string(id) + " group TKIP CCMP WEP104 WEP40"; }

// Sets field NAME of network N; a refusal is logged as that field's.
bool set_field(wpa_ctrl* c, int n, const char* name, const std::string& value, const char* who) {
    if (ok(c, set_cmd(n, name, value))) return true;
    netmgr_log("%s: Can't set %s for %d\n", who, name, n);
    return false;
}

// The pairwise ciphers, then the key group that goes with them.
bool set_pairwise(wpa_ctrl* c, int n, const std::string& value, const char* who) {
    // The group is sent only after pairwise is accepted; a refused pairwise skips it.
    if (!set_field(c, n, "pairwise", value, who)) return false;
    if (ok(c, group_cmd(n))) return true;
    netmgr_log("%s: Can't set key group for %d\n", who, n);
    return false;
}

// With keyColumns false, only key_mgmt and proto are touched. Kinds 4 to 9 choose PSK or EAP with
// WPA or WPA2; every other kind sets key_mgmt to NONE and leaves proto as it was.
void apply_kind(QX_NetMgr_WpaNetwork& r, int kind, bool keyColumns) {
    const char* keyMgmt = "NONE";
    const char* proto = nullptr;
    switch (kind) {
        case 4: keyMgmt = "WPA-PSK"; proto = "WPA"; break;
        case 5: keyMgmt = "WPA-EAP"; proto = "WPA"; break;
        case 6:
        case 8: keyMgmt = "WPA-PSK"; proto = "WPA2"; break;
        case 7:
        case 9: keyMgmt = "WPA-EAP"; proto = "WPA2"; break;
        default: break;
    }
    // An unset key_mgmt is stored as "NONE"; a stored value that begins with the new text is kept.
    __QX_NetMgr_updateString(r.keyMgmt, keyMgmt);
    if (proto) __QX_NetMgr_updateString(r.proto, proto);
    if (!keyColumns) return;
    // WEP kinds 1 and 2 get the configured default key and SHARED authentication, but only where
    // the record has none yet.
    if (kind == 1 || kind == 2) {
        if (!r.wepKey) r.wepKey = default_wep_key();
        if (!r.authAlg) r.authAlg = "SHARED";
    } else if (proto) {
        // WPA kinds get both ciphers and lose any WEP key, so a record moved from WEP to WPA keeps
        // no stale key.
        __QX_NetMgr_updateString(r.pairwise, "CCMP TKIP");
        r.wepKey.reset();
    }
}

// Sends the psk command (the value as netmgr_psk_value made it); a refused
// one removes the network again.
bool send_psk(wpa_ctrl* c, const QX_NetMgr_WpaNetwork& r, const std::string& value, const char* who) {
    // The logged command leaves out the value itself.
    if (ok(c, set_cmd(r.id, "psk", value))) return true;
    netmgr_log("%s: Can't set psk for %d, cmd %s\n", who, r.id,
               ("SET_NETWORK " + std::to_string(r.id) + " psk").c_str());
    // This runs from change_network as well, so a refused psk removes an existing network from
    // wpa_supplicant while its record stays in wpaCache.
    ok(c, "REMOVE_NETWORK " + std::to_string(r.id));
    return false;
}

// The psk value of a stored key; a key wpa_supplicant would refuse is
// replaced by the fallback passphrase for the command (the record keeps it).
std::string psk_or_fallback(const std::string& key) {
    std::string value;
    // The record's passphrase is left as it is; only the value sent changes.
    if (!netmgr_psk_value(key, &value)) netmgr_psk_value(fallback_passphrase(), &value);
    return value;
}

// The last entry of a list whose member matches.
template <typename List, typename Pred>
auto last_of(List& list, Pred pred) -> decltype(&*list.begin()) {
    // Returns a pointer into the list, or null. With two entries of index 4, the later one is
    // returned.
    decltype(&*list.begin()) found = nullptr;
    for (auto& e : list)
        if (pred(e)) found = &e;
    return found;
}

QX_NetMgr_WifiSide* side_of(QX_NetMgr_Instance* inst, const char* who, wpa_ctrl** c) {
    if (!inst) {
        netmgr_log("mpQX_NetMgr\t:%s\n", who);
        return nullptr;
    }
    // *c is set only when inst is non-null; the side is returned only when a command connection
    // exists.
    QX_NetMgr_WifiSide* side = netmgr_wifi_side(inst);
    *c = netmgr_wifi_command(side);
    return *c ? side : nullptr;
}

int add_network(QX_NetMgr_WifiSide* side, wpa_ctrl* c, const QX_NetMgr_ScanEntry* e, QX_NetMgr_WpaNetwork* r) {
    const char* who = "__QX_NetMgr_WIFI_addNetwork";
    // update_network places the new record in wpaCache before calling, so the list is never empty
    // on that path.
    if (!e || !r || side->wpaCache.empty()) {
        netmgr_log("%s, no new_wifi cache or corresponding wpa_cache\n", who);
        return 1;
    }
    if (e->ssid.empty()) {
        netmgr_log("%s, null ssid for wifi cache, don't handle it\n", who);
        return 1;
    }
    std::string reply;
    if (!ask(c, "ADD_NETWORK", reply)) {
        netmgr_log("%s: result error\n", who);
        return 1;
    }
    // The reply must be the new id: "FAIL" is not network 0.
    char* end = nullptr;
    // Cleared so that an overflow reported by strtol can be told apart.
    errno = 0;
    long id = std::strtol(reply.c_str(), &end, 10);
    while (end && (*end == '\n' || *end == '\r')) ++end;
    // The reply must be digits followed only by newlines, with no overflow and within int: "3\n"
    // gives 3, while "FAIL\n" is rejected by its first character.
    if (reply.empty() || reply[0] < '0' || reply[0] > '9' || !end || *end || errno || id > 0x7fffffff) {
        netmgr_log("%s: Can't add network new\n", who);
        return 1;
    }
    int n = static_cast<int>(id);
    // The record is filled only after the SSID is accepted, so a refusal leaves it untouched.
    if (!set_field(c, n, "ssid", netmgr_ssid_value(e->ssid), who)) return 1;
    r->id = n;
    r->ssid = e->ssid;
    // The first pass sets key_mgmt and proto only, which is all an open network needs.
    apply_kind(*r, e->auth, false);
    if (!set_field(c, n, "key_mgmt", *r->keyMgmt, who)) return 1;
    // Only kind 0 stops here; WEP kinds 1 and 2 go on to their key columns.
    if (e->auth == 0) {
        netmgr_log("%s: for open or wep, it's done\n", who);
        return 0;
    }
    // The second pass adds the WEP defaults or the WPA pairwise ciphers.
    apply_kind(*r, e->auth, true);
    if (r->authAlg && !set_field(c, n, "auth_alg", *r->authAlg, who)) return 1;
    if (r->proto && !set_field(c, n, "proto", *r->proto, who)) return 1;
    if (r->pairwise && !set_pairwise(c, n, *r->pairwise, who)) return 1;
    if (needs_passphrase(*r)) {
        // A missing passphrase is replaced by the fallback, and the record keeps it.
        if (!r->passphrase) {
            netmgr_log("%s: warnning, null psk\n", who);
            r->passphrase = fallback_passphrase();
        }
        if (!send_psk(c, *r, psk_or_fallback(*r->passphrase), who)) return 1;
    }
    return 0;
}

int change_network(QX_NetMgr_WifiSide* side, wpa_ctrl* c, const QX_NetMgr_ScanEntry* e, QX_NetMgr_WpaNetwork* r) {
    const char* who = "__QX_NetMgr_WIFI_changeNetwork";
    if (!e || !r || side->wpaCache.empty()) {
        netmgr_log("%s, no got_wifi cache or corresponding wpa_cache\n", who);
        return 1;
    }
    // An empty scanned SSID keeps the record's own SSID.
    if (!e->ssid.empty()) __QX_NetMgr_updateString(r->ssid, e->ssid.c_str());
    // A single pass with the key columns; every field the record holds is then sent again.
    apply_kind(*r, e->auth, true);
    int n = r->id;
    if (r->authAlg && !set_field(c, n, "auth_alg", *r->authAlg, who)) return 1;
    if (r->ssid && !set_field(c, n, "ssid", netmgr_ssid_value(*r->ssid), who)) return 1;
    if (r->proto && !set_field(c, n, "proto", *r->proto, who)) return 1;
    if (r->keyMgmt && !set_field(c, n, "key_mgmt", *r->keyMgmt, who)) return 1;
    if (r->pairwise && !set_pairwise(c, n, *r->pairwise, who)) return 1;
    if (needs_passphrase(*r)) {
        // Unlike an add, a change with no stored passphrase fails instead of using the fallback.
        if (!r->passphrase) {
            netmgr_log("%s: warnning,null psk\n", who);
            return 1;
        }
        if (!send_psk(c, *r, psk_or_fallback(*r->passphrase), who)) return 1;
    }
    return 0;
}

// The scan entry with report index N (the last one), or null after logging.
const QX_NetMgr_ScanEntry* entry_of(QX_NetMgr_WifiSide* side, int index, const char* who, const char* none) {
    if (side->cache.empty()) {
        netmgr_log("%s: no scan results, please check network or wait util wifi ready\n", who);
        return nullptr;
    }
    // The last entry with that report index is used when several share it.
    const QX_NetMgr_ScanEntry* e = last_of(side->cache, [&](const QX_NetMgr_ScanEntry& x) { return x.index == index; });
    if (!e) {
        netmgr_log(none, who, index);
        return nullptr;
    }
    if (e->ssid.empty()) {
        netmgr_log("%s: error null ssid?\n", who);
        return nullptr;
    }
    return e;
}

// The configured network of a scanned one: the same SSID exactly ("Home"
// is not "Home-5G").
QX_NetMgr_WpaNetwork* record_of(QX_NetMgr_WifiSide* side, const std::string& ssid) {
    // An unset record SSID never matches; among equal SSIDs the last record wins.
    return last_of(side->wpaCache, [&](const QX_NetMgr_WpaNetwork& r) { return r.ssid && *r.ssid == ssid; });
}

void warn_state(QX_NetMgr_Instance* inst, const char* who) {
    std::lock_guard<std::mutex> g(inst->mutex);
    // Only logs when the state is not 6; the enable still goes on.
    if (inst->wifi != 6) netmgr_log("%s: Try enable network before scan finished\n", who);
}

}  // namespace

void netmgr_wifi_set_secrets(const char* fallbackPassphrase, const char* defaultWepKey) {
    std::lock_guard<std::mutex> g(g_secretsLock);
    // A null argument keeps the current value.
    if (fallbackPassphrase) g_fallbackPassphrase = fallbackPassphrase;
    if (defaultWepKey) g_defaultWepKey = defaultWepKey;
}

void __QX_NetMgr_updateString(std::optional<std::string>& stored, const char* text) {
    // Null or empty text clears the field.
    if (!text || !*text) {
        stored.reset();
        return;
    }
    // Kept when the stored value begins with the text: a stored "WPA-PSK" stays when "WPA" is
    // given.
    if (stored && stored->compare(0, std::strlen(text), text) == 0) return;
    stored = text;
}

wpa_ctrl* netmgr_wifi_command(QX_NetMgr_WifiSide* side) {
    if (!side) return nullptr;
    std::lock_guard<std::recursive_mutex> g(side->lock);
    // Opened on first use and kept; a failed open leaves null, so the next call tries again.
    if (!side->command) side->command = wpa_ctrl_open(QX_WPA_CTRL_PATH);
    return side->command;
}

int netmgr_wifi_fetch(QX_NetMgr_Instance* inst) {
    const char* who = "__QX_NetMgr_WIFI_fetchNetwork";
    wpa_ctrl* c = nullptr;
    QX_NetMgr_WifiSide* side = side_of(inst, who, &c);
    if (!side) return 1;
    // The same lock guards wpaCache and the cached command connection for the whole fetch.
    std::lock_guard<std::recursive_mutex> g(side->lock);
    std::string list;
    if (!ask(c, "LIST_NETWORKS", list)) {
        netmgr_log("%s: list network error\n", who);
        return 1;
    }
    // The first line of the reply is a header and is skipped; a reply without a newline fails.
    size_t pos = list.find('\n');
    if (pos == std::string::npos) return 1;
    ++pos;
    while (pos < list.size()) {
        size_t end = list.find('\n', pos);
        std::string line = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? list.size() : end + 1;
        size_t t1 = line.find('\t');
        size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        size_t t3 = t2 == std::string::npos ? t2 : line.find('\t', t2 + 1);
        // A line with fewer than three tabs, a blank last line included, ends the parse; later
        // lines are not read.
        if (t3 == std::string::npos) break;
        QX_NetMgr_WpaNetwork r;
        std::string idText = line.substr(0, t1);
        r.id = std::atoi(idText.c_str());
        // Sliced from the original text, so the log shows the SSID as the daemon escaped it.
        const std::string shownSsid = line.substr(t1 + 1, t2 - t1 - 1);  // escaped as the daemon lists it
        r.ssid = netmgr_ssid_decode(shownSsid);
        r.bssid = line.substr(t2 + 1, t3 - t2 - 1);
        r.flags = line.substr(t3 + 1);
        netmgr_log("%s: fetching network %d: %s ssid %s\n", who, r.id, idText.c_str(), shownSsid.c_str());
        struct {
            const char* name;
            std::optional<std::string>* field;
        } gets[] = {{"proto", &r.proto}, {"key_mgmt", &r.keyMgmt}, {"pairwise", &r.pairwise}};
        for (const auto& get : gets) {
            std::string value;
            // A failed request skips only that field, and the record is still added.
            if (!ask(c, "GET_NETWORK " + idText + " " + get.name, value)) {
                if (get.field == &r.pairwise)
                    netmgr_log("%s: get network pairwise for %s error\n", who, idText.c_str());
                else
                    netmgr_log("%s: list network error\n", who);
                continue;
            }
            // A "FAIL" reply leaves the field unset rather than storing the word.
            if (value.compare(0, 4, "FAIL") == 0) continue;
            *get.field = value;
        }
        netmgr_log("%s: fetched network %d: %s ssid %s\n", who, r.id, idText.c_str(), shownSsid.c_str());
        // Appended without clearing the list, so a second fetch adds the same ids again; record_of
        // then finds the later copy.
        side->wpaCache.push_back(std::move(r));
    }
    return 0;
}

int netmgr_wifi_update(QX_NetMgr_Instance* inst, int index) {
    const char* who = "__QX_NetMgr_WIFI_updateNetwork";
    wpa_ctrl* c = nullptr;
    QX_NetMgr_WifiSide* side = side_of(inst, who, &c);
    if (!side) return 1;
    std::lock_guard<std::recursive_mutex> g(side->lock);
    netmgr_log("[Network Manager] >>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> enter %s\n", who);
    std::string list;
    // Only the request's success is used; the listed networks are not read.
    if (!ask(c, "LIST_NETWORKS", list)) {
        netmgr_log("%s: list network error\n", who);
        return 1;
    }
    const QX_NetMgr_ScanEntry* e = entry_of(side, index, who, "%s: no such cache %d, please recheck network\n");
    if (!e) return 1;
    // An existing record is rewritten, and 0 is returned even when the change fails.
    if (QX_NetMgr_WpaNetwork* r = record_of(side, e->ssid)) {
        if (change_network(side, c, e, r) == 0)
            netmgr_log("%s: changed network setting\n", who);
        else
            netmgr_log("%s: change network failed\n", who);
        return 0;
    }
    // Added first, so add_network sees a non-empty wpaCache and fills a record that lives in the
    // list.
    side->wpaCache.emplace_back();
    netmgr_log("%s: try to add new network wpa record\n", who);
    if (add_network(side, c, e, &side->wpaCache.back()) == 0) {
        netmgr_log("%s: added network setting\n", who);
        return 0;
    }
    // A failed add leaves no half-filled record behind.
    side->wpaCache.pop_back();
    netmgr_log("%s: add network failed\n", who);
    return 1;
}

int netmgr_wifi_enable(QX_NetMgr_Instance* inst, int index) {
    const char* who = "__QX_NetMgr_WIFI_enable";
    wpa_ctrl* c = nullptr;
    QX_NetMgr_WifiSide* side = side_of(inst, who, &c);
    if (!side) return 1;
    std::lock_guard<std::recursive_mutex> g(side->lock);
    netmgr_log("[Network Manager] >>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> enter %s\n", who);
    netmgr_log("%s: try update cache id %d\n", who, index);
    // The network is first made to match the scan entry; the entry is looked up again afterwards.
    if (netmgr_wifi_update(inst, index) != 0) {
        netmgr_log("%s: can't update cache %d\n", who, index);
        return 1;
    }
    warn_state(inst, who);
    const QX_NetMgr_ScanEntry* e = entry_of(side, index, who, "%s: no such cache %d, recheck network\n");
    if (!e) return 1;
    // Only a return of 1 counts as a failed save, and it is only logged.
    if (QX_DC_WiFi_Save_ESSID_To_File(QX_NETMGR_ESSID_FILE, e->ssid.c_str()) == 1)
        netmgr_log("Save ESSID failed: %s\n", QX_NETMGR_ESSID_FILE);
    if (side->wpaCache.empty()) {
        netmgr_log("%s: no such configured item, check network status\n", who);
        return 1;
    }
    QX_NetMgr_WpaNetwork* r = record_of(side, e->ssid);
    if (!r) {
        netmgr_log("%s: no such cache %d, please recheck network\n", who, index);
        return 1;
    }
    // The selection and state 3 are recorded before SELECT_NETWORK and stay even when it is
    // refused.
    side->selected = index;
    {
        std::lock_guard<std::mutex> s(inst->mutex);
        inst->wifi = 3;
    }
    // Sent with the record's wpa_supplicant id, not the scan index.
    if (!ok(c, "SELECT_NETWORK " + std::to_string(r->id) + "\n")) {
        netmgr_log("%s: can't get network connected, checking passwd?\n", who);
        return 1;
    }
    return 0;
}

int netmgr_wifi_disable(QX_NetMgr_Instance* inst, int id) {
    const char* who = "__QX_NetMgr_WIFI_disable";
    wpa_ctrl* c = nullptr;
    if (!side_of(inst, who, &c)) return 1;
    // Here id is a wpa_supplicant network id, used as given without any cache lookup.
    if (!ok(c, "DISABLE_NETWORK " + std::to_string(id) + "\n")) {
        netmgr_log("%s: can't get any available network\n", who);
        return 1;
    }
    return 0;
}

int netmgr_wifi_password(QX_NetMgr_Instance* inst, int index, const char* key) {
    const char* who = "__QX_NetMgr_WIFI_changePassword";
    wpa_ctrl* c = nullptr;
    QX_NetMgr_WifiSide* side = side_of(inst, who, &c);
    if (!side) return 1;
    std::lock_guard<std::recursive_mutex> g(side->lock);
    netmgr_log("[Network Manager] >>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> enter %s\n", who);
    if (netmgr_wifi_update(inst, index) != 0) {
        netmgr_log("%s: can't update cache %d\n", who, index);
        return 1;
    }
    warn_state(inst, who);
    const QX_NetMgr_ScanEntry* e = entry_of(side, index, who, "%s: no such cache %d, recheck network\n");
    if (!e) return 1;
    // Only logged; record_of below returns null on an empty list.
    if (side->wpaCache.empty()) netmgr_log("%s: no wpa cache, can't happens here\n", who);
    QX_NetMgr_WpaNetwork* r = record_of(side, e->ssid);
    if (!r) {
        netmgr_log("%s: no suitable wpa cache for netid %d\n", who, index);
        return 1;
    }
    netmgr_log("%s: current pairwise %s proto %s key_mgmt %s\n", who, r->pairwise ? r->pairwise->c_str() : "(null)",
               r->proto ? r->proto->c_str() : "(null)", r->keyMgmt ? r->keyMgmt->c_str() : "(null)");
    std::string k = key ? key : "";
    std::string value;
    // The key is checked by netmgr_psk_value before it is stored, so a rejected key leaves the old
    // passphrase.
    if (needs_passphrase(*r)) {
        if (!netmgr_psk_value(k, &value)) {
            netmgr_log("%s: passphrase of wrong length %zu (or not printable ASCII) for %d\n", who, k.size(),
                       r->id);
            return 1;
        }
        r->passphrase = k;
        if (!ok(c, set_cmd(r->id, "psk", value))) {
            netmgr_log("%s: Can't set psk for %d\n", who, r->id);
            return 1;
        }
    } else {
        // The WEP path needs a record that already has a WEP key and whose key_mgmt begins with
        // NONE.
        if (!r->wepKey || !begins(r->keyMgmt, "NONE")) {
            netmgr_log("%s: Can't set password for %d\n", who, r->id);
            return 1;
        }
        // Stored before it is checked, so a rejected WEP key still replaces the record's key.
        r->wepKey = k;
        if (!netmgr_wep_value(k, &value)) {
            netmgr_log("%s: WEP key of wrong length %zu (or not of its characters) for %d\n", who, k.size(),
                       r->id);
            return 1;
        }
        if (!ok(c, set_cmd(r->id, "wep_key0", value))) {
            netmgr_log("%s: Can't run set password command for %d\ncmd : %s\n", who, r->id,
                       ("SET_NETWORK " + std::to_string(r->id) + " wep_key0").c_str());
            return 1;
        }
    }
    // Enabling runs the update again; for a PSK record, change_network resends the psk from the
    // passphrase just stored.
    if (netmgr_wifi_enable(inst, index) != 0) return 1;
    netmgr_log("%s: enabled network %d\n", who, r->id);
    return 0;
}

// These wrappers ignore their first int and act on the current instance.
int __QX_NetMgr_WIFI_fetchNetwork(int) { return netmgr_wifi_fetch(netmgr_current()); }
int __QX_NetMgr_WIFI_updateNetwork(int, int index) { return netmgr_wifi_update(netmgr_current(), index); }
int __QX_NetMgr_WIFI_enable(int index) { return netmgr_wifi_enable(netmgr_current(), index); }
int __QX_NetMgr_WIFI_disable(int id) { return netmgr_wifi_disable(netmgr_current(), id); }
int __QX_NetMgr_WIFI_changePassword(int index, const char* key) {
    return netmgr_wifi_password(netmgr_current(), index, key);
}

int __QX_NetMgr_WIFI_addNetwork(int, const QX_NetMgr_ScanEntry* entry, QX_NetMgr_WpaNetwork* record) {
    wpa_ctrl* c = nullptr;
    QX_NetMgr_WifiSide* side = side_of(netmgr_current(), "__QX_NetMgr_WIFI_addNetwork", &c);
    if (!side) return 1;
    // add_network and change_network take no lock themselves; each caller holds side->lock around
    // them.
    std::lock_guard<std::recursive_mutex> g(side->lock);
    return add_network(side, c, entry, record);
}

int __QX_NetMgr_WIFI_changeNetwork(int, const QX_NetMgr_ScanEntry* entry, QX_NetMgr_WpaNetwork* record) {
    wpa_ctrl* c = nullptr;
    QX_NetMgr_WifiSide* side = side_of(netmgr_current(), "__QX_NetMgr_WIFI_changeNetwork", &c);
    if (!side) return 1;
    std::lock_guard<std::recursive_mutex> g(side->lock);
    return change_network(side, c, entry, record);
}
