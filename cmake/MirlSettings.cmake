# Build-time settings of the program. They end up in the generated header
# mirl/build_config.h; nothing of this is read from the environment at run time.

if(MIRL_TEST_BUILD)
  # Test builds talk to local servers that the tests start.
  set(_analytics_host "http://127.0.0.1:47631")
  set(_analytics_key "phc_testtesttesttesttesttesttesttesttesttesttest")
  set(_model_host "http://127.0.0.1:47632")
else()
  set(_analytics_host "")
  set(_analytics_key "")
  set(_model_host "https://huggingface.co")
endif()

set(MIRL_ISSUE_TRACKER_URL "https://github.com/mirl-app/mirl/issues"
    CACHE STRING "Address that ends the unknown-key error text of the shortcut parser")
set(MIRL_ANALYTICS_HOST "${_analytics_host}" CACHE STRING
    "Base address of the analytics service (scheme, host, optional port; no path). Empty: nothing is sent")
set(MIRL_ANALYTICS_KEY "${_analytics_key}" CACHE STRING "Analytics project key")
set(MIRL_MODEL_HOST "${_model_host}" CACHE STRING "Model host: scheme, host name and optional port")
set(MIRL_SPEECH_MODEL_ACCOUNT "ggerganov" CACHE STRING "Publisher account of the speech model")
set(MIRL_SUMMARY_MODEL_ACCOUNT "bartowski" CACHE STRING "Publisher account of the summary model")

if(MIRL_TEST_BUILD)
  set(MIRL_TEST_BUILD_BOOL true)
else()
  set(MIRL_TEST_BUILD_BOOL false)
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.h.in
               ${CMAKE_BINARY_DIR}/generated/mirl/build_config.h @ONLY)
