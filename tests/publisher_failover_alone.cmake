# Read by CTest after publisher_broker_test's discovered cases (see
# tests/CMakeLists.txt): the cluster failover case runs with no other test
# beside it. (CTest passes over a name it does not know.)
set_tests_properties(
  "PublisherFailoverTest.TheFeedGoesOnThroughTheClusterWhenTheServersNodeIsKilled"
  PROPERTIES RUN_SERIAL ON)
