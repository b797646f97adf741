#include "service/tokens/token_monitor.h"

#include <cstdio>
#include <set>

#include "common/common_tools.h"
#include "token/tovi2/login_type_tovi2.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/tovi3/tovi3_lib.h"

namespace corvan::service {

namespace {

// The monitors that exist. A library may start a notification thread just
// before a monitor goes and run it after: the notification finds the
// monitor here (and keeps the lock while it runs) or leaves it alone.
std::mutex& liveMutex() {
    static std::mutex m;
    return m;
}
std::set<const TokenMonitor*>& live() {
    static std::set<const TokenMonitor*> s;
    return s;
}

}  // namespace

std::unique_ptr<TokenMonitor> TokenMonitor::Start(TokenMonitorEnvironment env) {
    std::string message, path;
    if (common::readModuleLessOption(message, path)) return nullptr;
    std::unique_ptr<TokenMonitor> monitor(new TokenMonitor(std::move(env)));
    auto& m = *monitor;
    {
        std::lock_guard g(liveMutex());
        live().insert(&m);
    }
    {
        std::lock_guard g(m.mutex_);
        m.tovi2_ = m.env_.makeTovi2 ? m.env_.makeTovi2() : std::make_unique<token::LoginTypeTovi2>();
        m.tovi3_ = m.env_.makeTovi3 ? m.env_.makeTovi3() : std::make_unique<token::LoginTypeTovi3>();
        // The callbacks first: the Tovi3 library reports the tokens already
        // present as soon as its attach notification is registered.
        m.tovi2Attach_ = &TokenMonitor::OnModuleAttached;
        m.tovi2Detach_ = &TokenMonitor::OnModuleDetached;
        m.tovi3Attach_ = &TokenMonitor::OnModuleAttachedM3;
        m.tovi3Detach_ = &TokenMonitor::OnModuleDetachedM3;
    }
    m.tovi2_->SetNotifyCallback(&TokenMonitor::OnTovi2Notify, &m);
    m.tovi3_->SetDetachCallback(&TokenMonitor::OnTovi3Detach, &m);
    m.tovi3_->SetAttachCallback(&TokenMonitor::OnTovi3Attach, &m);
    return monitor;
}

TokenMonitor::TokenMonitor(TokenMonitorEnvironment env) : env_(std::move(env)) {}

TokenMonitor::~TokenMonitor() {
    if (tovi2_) tovi2_->SetNotifyCallback(nullptr, nullptr);
    if (tovi3_) {
        tovi3_->SetAttachCallback(nullptr, nullptr);
        tovi3_->SetDetachCallback(nullptr, nullptr);
    }
    {
        // Waits for a notification in progress; later ones find the
        // monitor gone.
        std::lock_guard g(liveMutex());
        live().erase(this);
    }
    {
        std::lock_guard g(mutex_);
        stopping_ = true;
        current_ = nullptr;
    }
    // Deleted without the lock: a library may wait for its own threads.
    tovi2_.reset();
    tovi3_.reset();
}

void TokenMonitor::withCurrentToken(const std::function<void(token::LoginType*)>& use) {
    std::lock_guard g(mutex_);
    use(stopping_ ? nullptr : current_);
}

bool TokenMonitor::present() {
    std::lock_guard g(mutex_);
    return present_;
}

int TokenMonitor::tovi3Index() {
    std::lock_guard g(mutex_);
    return tovi3Index_;
}

// ---- notifications (library threads) ---------------------------------------

void TokenMonitor::OnTovi2Notify(int attached, void* pair) {
    auto* m = static_cast<TokenMonitor*>(pair);
    std::lock_guard alive(liveMutex());
    if (!m || !live().count(m)) return;
    std::lock_guard g(m->mutex_);
    if (m->stopping_) return;
    if (attached) {
        if (!m->present_ && m->tovi2Attach_ && m->tovi2Attach_(m, m->tovi2_.get())) m->present_ = true;
    } else {
        if (m->tovi2Detach_) m->tovi2Detach_(m, m->tovi2_.get());
        m->present_ = false;
    }
}

void TokenMonitor::OnTovi3Attach(token::Tovi3CallbackRecord* record) {
    if (!record) return;
    auto* m = reinterpret_cast<TokenMonitor*>(record->userContext);
    std::lock_guard alive(liveMutex());
    if (!m || !live().count(m)) return;
    std::lock_guard g(m->mutex_);
    if (m->stopping_) return;
    if (!m->present_ && m->tovi3Attach_ && m->tovi3Attach_(m, m->tovi3_.get())) {
        m->present_ = true;
        m->tovi3Index_ = static_cast<int>(record->slotIndex);
    }
}

void TokenMonitor::OnTovi3Detach(token::Tovi3CallbackRecord* record) {
    if (!record) return;
    auto* m = reinterpret_cast<TokenMonitor*>(record->userContext);
    std::lock_guard alive(liveMutex());
    if (!m || !live().count(m)) return;
    std::lock_guard g(m->mutex_);
    if (m->stopping_) return;
    if (static_cast<int>(record->slotIndex) != m->tovi3Index_) return;
    if (m->tovi3Detach_) m->tovi3Detach_(m, m->tovi3_.get());
    m->present_ = false;
}

// ---- the monitor's callbacks (lock held) -----------------------------------
// Their context is the monitor.

bool TokenMonitor::OnModuleAttached(void* context, token::LoginType* login) {
    auto* m = static_cast<TokenMonitor*>(context);
    return m && m->attached(login, "\nAttached EVENT ...\n");
}

void TokenMonitor::OnModuleDetached(void* context, token::LoginType*) {
    if (auto* m = static_cast<TokenMonitor*>(context)) m->detached("\nDetached EVENT ...\n");
}

bool TokenMonitor::OnModuleAttachedM3(void* context, token::LoginType* login) {
    auto* m = static_cast<TokenMonitor*>(context);
    return m && m->attached(login, "\nAttached EVENT M3...\n");
}

void TokenMonitor::OnModuleDetachedM3(void* context, token::LoginType*) {
    if (auto* m = static_cast<TokenMonitor*>(context)) m->detached("\nDetached EVENT M3...\n");
}

bool TokenMonitor::attached(token::LoginType* login, const char* text) {
    current_ = login;
    if (env_.clearPortFromClient) env_.clearPortFromClient();
    log(text);
    return reloadModuleSettings();
}

void TokenMonitor::detached(const char* text) {
    if (env_.clearPortFromClient) env_.clearPortFromClient();
    log(text);
    reloadModuleSettings();
}

bool TokenMonitor::reloadModuleSettings() {
    if (env_.registry) {
        auto v = env_.registry->dword(platform::RegistryRoot::LocalMachine, kModuleLessKey, kModuleLessValue);
        if (v && *v == 1) {
            log("\nloginType: USF Loading default setting ...\n");
            return false;
        }
    }
    if (current_) {
        const int count = current_->GetModuleCount();
        for (int i = 0; i < count; ++i) {
            if (current_->OpenDevice(i) != 0) {
                log("\nOpen device failed ...");
                return false;
            }
            if (ReadEngineConfig(*current_)) {
                char text[96];
                std::snprintf(text, sizeof text, "\nThe module_%d is %s type. Loading its setting ...\n", i, "Corvan");
                log(text);
                if (env_.requestRestart) env_.requestRestart();
                return true;
            }
            current_->CloseDevice();
        }
    }
    log("\nNo Module Found. Loading default setting ...\n");
    if (env_.requestRestart) env_.requestRestart();
    return false;
}

}  // namespace corvan::service
