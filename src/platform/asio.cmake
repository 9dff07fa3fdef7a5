# Asio, Asio's TLS layer and Beast compiled once for every module that uses them.
add_library(ravesk_asio ${CMAKE_CURRENT_LIST_DIR}/asio.cpp)
target_compile_definitions(ravesk_asio PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(ravesk_asio PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
