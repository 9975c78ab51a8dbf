# Credential store (Secret Service), X11 desktop probes and input simulation
# (own XCB connections, XTest).
list(APPEND TARNEL_CORE_PKGS libsecret-1 xcb xcb-xtest)
