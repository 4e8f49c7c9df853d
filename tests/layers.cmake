# The include direction: a file includes headers of its own folder and of the
# folders listed before it in RW_FOLDERS, never of one listed after it.
if(RW_BUILD_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME LayerOrder
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check_layers.py ${PROJECT_SOURCE_DIR})
endif()
