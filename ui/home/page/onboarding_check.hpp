#pragma once
// The application-library onboarding of the phone home: a user marked for it whose application
// list is empty is shown the application library once the home has settled; a user who has
// applications loses the mark instead. Runs after the frame of each trigger (a change of the
// check's result, a return to the foreground, a change of the catalogue, a move of the router).
#include <functional>
#include <memory>
#include <string>

#include "ui/shell/models.hpp"

namespace tavo::ui::home {

class OnboardingCheckPort {
 public:
  virtual ~OnboardingCheckPort() = default;
  virtual bool pageShown() = 0;
  virtual AppLibraryOnboardingCheck checkResult() = 0;
  // Removes the signed-in user from the stored mark list (written only when the id is in it).
  virtual void dropMark() = 0;
  virtual bool mobileLayout() = 0;
  virtual bool firstAnimationDone() = 0;
  virtual std::string routerLocation() = 0;
  // A dialog, sheet or pushed page stands over the home.
  virtual bool somethingOver() = 0;
  virtual AppCatalogStatus catalogStatus() = 0;
  // Starts the catalogue load (a load already running is reused).
  virtual void loadCatalog() = 0;
  // Opens the application library; closed runs when it closes.
  virtual void openLibrary(std::function<void()> closed) = 0;
  virtual void afterFrame(std::function<void()> fn) = 0;
};

class AppLibraryOnboarding {
 public:
  explicit AppLibraryOnboarding(OnboardingCheckPort& port) : port_(port) {}
  ~AppLibraryOnboarding() { *alive_ = false; }
  AppLibraryOnboarding(const AppLibraryOnboarding&) = delete;
  AppLibraryOnboarding& operator=(const AppLibraryOnboarding&) = delete;

  // Runs the check after the current frame.
  void schedule(bool refreshCatalog = true);
  void check(bool refreshCatalog);
  bool sheetShown() const { return sheetShown_; }

 private:
  OnboardingCheckPort& port_;
  bool sheetShown_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavo::ui::home
