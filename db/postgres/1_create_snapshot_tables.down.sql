DROP TABLE IF EXISTS usages;
DROP TABLE IF EXISTS product_lists;
DROP TABLE IF EXISTS alert_summaries;
DROP TABLE IF EXISTS pod_summaries;
DROP TABLE IF EXISTS resource_summaries;
