# The library as a CMake package: find_package(Morvix) in another project,
# after `cmake --install`, gives morvix::gateway.
include(CMakePackageConfigHelpers)

set(MORVIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Morvix)
install(EXPORT MorvixTargets NAMESPACE morvix:: DESTINATION ${MORVIX_CMAKE_DIR}
    COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/MorvixConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/MorvixConfig.cmake INSTALL_DESTINATION ${MORVIX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/MorvixConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/MorvixConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/MorvixConfigVersion.cmake
    DESTINATION ${MORVIX_CMAKE_DIR} COMPONENT development)
